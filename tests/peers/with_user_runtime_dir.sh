#!/usr/bin/env bash
# with_user_runtime_dir.sh COMMAND [ARGS...]: runs COMMAND where /run/user/<uid> is a folder of the
# user's own with mode 0700, as a login session has it. The program keeps the user's lock for making
# the device keys' wrapping key there, and else in the configuration folder of the home folder that
# the password database names, which no test may write into (a CI job running as root often has no
# /run/user/0). Where the folder is missing or not as it should be, COMMAND runs in a private mount
# namespace with a fresh tmpfs on /run/user holding that folder, so that nothing is left behind on
# the machine: as root directly; otherwise in a user namespace that may mount, and within it one
# that maps the user back to its own id. Where no namespace can be had it stops, rather than let the
# tests write into the home folder.
set -euo pipefail

uid=$(id -u) gid=$(id -g)
dir="/run/user/$uid"
if [ -d "$dir" ] && [ ! -L "$dir" ] && [ "$(stat -c %u:%a "$dir")" = "$uid:700" ]; then
  exec "$@"
fi

mount_it="mount -t tmpfs -o mode=0755,size=16m qv-run-user /run/user && mkdir -m 700 /run/user/$uid"
if [ "$uid" = 0 ]; then
  outer=(unshare --mount --propagation private) inner=()
else
  outer=(unshare --user --map-root-user --mount --propagation private)
  inner=(unshare --user "--map-user=$uid" "--map-group=$gid")
fi
if "${outer[@]}" sh -c "$mount_it" 2>/dev/null; then
  exec "${outer[@]}" sh -c "$mount_it"' && exec "$@"' sh "${inner[@]}" "$@"
fi
echo "with_user_runtime_dir: $dir is missing or not the user's own with mode 0700, and no private mount namespace can be made to hold one; the tests would write the wrapping-key lock into the home folder" >&2
exit 1
