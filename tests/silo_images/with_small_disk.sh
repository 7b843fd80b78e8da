#!/bin/sh
# Runs a test program with QV_TEST_SMALL_DISK naming an empty 4 MiB file system of its own, which
# the program may fill: a tmpfs mounted in a private mount namespace, as root in one of its own, as
# any other user in the one that in_own_root.sh makes (where the program still judges the folders
# on the way to it as it would outside). Where neither can be had, the program runs without it and
# says so.
#   with_small_disk.sh <program> [arguments...]
set -eu
own_root="$(dirname "$0")/../peers/in_own_root.sh"
if [ "$(id -u)" = 0 ]; then
  if unshare --mount --propagation private true 2>/dev/null; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-small-disk.XXXXXX")
    trap 'rmdir "$dir"' EXIT
    status=0
    unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=4m,mode=0700 qv-small-disk "$0" &&
      QV_TEST_SMALL_DISK="$0" exec "$@"' "$dir" "$@" || status=$?
    exit "$status"
  fi
elif "$own_root" --check; then
  exec "$own_root" --setup 'export QV_TEST_SMALL_DISK="$TMPDIR/small-disk"
    mkdir -m 700 "$QV_TEST_SMALL_DISK"
    mount -t tmpfs -o size=4m,mode=0700 qv-small-disk "$QV_TEST_SMALL_DISK"' "$@"
fi
exec "$@"
