#!/usr/bin/env bash
# with_user_runtime_dir.sh COMMAND [ARGS...]: runs COMMAND where /run/user/<uid> is a folder of the
# user's own with mode 0700, as a login session has it. The program keeps the user's lock for making
# the device keys' wrapping key there, and else in the configuration folder of the home folder that
# the password database names, which no test may write into (a CI job often has no /run/user/<uid>).
#
# The folder is a fresh one of COMMAND's alone, in a private mount namespace, even where a login
# session has one: tests that run at once would otherwise share one lock at one fixed name, and
# one test's hold on it would fail another's. Root mounts it in a mount namespace of its own; any
# other user gets it from in_own_root.sh. Where no namespace can be had, COMMAND runs in the
# session's folder if there is one (the tests then share its lock), else it is skipped (exit 77)
# rather than let the tests write into the home folder.
set -euo pipefail

readonly kSkip=77
uid=$(id -u)
dir="/run/user/$uid"

if [ "$uid" = 0 ]; then
  if [ -d /run/user ] && unshare --mount --propagation private true 2>/dev/null; then
    exec unshare --mount --propagation private sh -c \
      'mount -t tmpfs -o mode=0755,size=16m qv-run-user /run/user && mkdir -m 700 "/run/user/$0" && exec "$@"' \
      "$uid" "$@"
  fi
elif "$(dirname "$0")/in_own_root.sh" --check; then
  exec "$(dirname "$0")/in_own_root.sh" "$@"
fi
if [ -d "$dir" ] && [ ! -L "$dir" ] && [ "$(stat -c %u:%a "$dir")" = "$uid:700" ]; then
  exec "$@"
fi
echo "with_user_runtime_dir: skipped: $dir is missing or not the user's own with mode 0700, and no private mount namespace can be made to hold one; the tests would write the wrapping-key lock into the home folder" >&2
exit "$kSkip"
