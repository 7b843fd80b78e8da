#!/bin/sh
# Runs a test program with QV_TEST_SMALL_DISK naming an empty 4 MiB file system of its own, which
# the program may fill: a tmpfs mounted in a private mount namespace, as root or else in a user
# namespace of its own. Where neither can be had, the program runs without it and says so.
#   with_small_disk.sh <program> [arguments...]
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-small-disk.XXXXXX")
trap 'rmdir "$dir"' EXIT
mount_it='mount -t tmpfs -o size=4m,mode=0700 qv-small-disk "$0"'
for user in "" "--map-root-user"; do
  # shellcheck disable=SC2086 # $user is one option or none
  if unshare $user --mount --propagation private sh -c "$mount_it" "$dir" 2>/dev/null; then
    status=0
    # shellcheck disable=SC2086
    unshare $user --mount --propagation private sh -c "$mount_it"' && QV_TEST_SMALL_DISK="$0" exec "$@"' \
      "$dir" "$@" || status=$?
    exit "$status"
  fi
done
"$@"
