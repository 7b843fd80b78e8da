#!/usr/bin/env bash
# with_keyring.sh COMMAND [ARGS...]: runs COMMAND on a private session bus whose Secret Service is a
# gnome-keyring-daemon with a fresh login keyring, unlocked with an empty password, kept in a scratch
# folder. COMMAND shares the daemon's XDG_RUNTIME_DIR, as the programs of one login session do, and
# otherwise keeps its own environment. The daemon is stopped by its pid when COMMAND ends, and the
# bus with dbus-run-session; the exit status is COMMAND's. The bus activates nothing (keyring-bus.conf), so an unlock prompt finds
# no prompter and is refused, whatever display the environment names.
set -euo pipefail

if [ -z "${QV_KEYRING_BUS_OWNED:-}" ]; then
  export QV_KEYRING_BUS_OWNED=1
  # The lock for the first wrapping key goes under /run/user/<uid>, never into the home folder.
  exec "$(dirname "$0")/with_user_runtime_dir.sh" \
    dbus-run-session --config-file="$(dirname "$0")/keyring-bus.conf" -- bash "$0" "$@"
fi
unset QV_KEYRING_BUS_OWNED

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring-XXXXXX")
mkdir -m 700 "$scratch/run" "$scratch/data"
# The daemon's files stay in the scratch folder.
XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" \
  gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf '\n') >"$scratch/daemon.log" 2>&1 &
daemon=$!
stop() {
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop EXIT

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 1200); do  # a minute: only a daemon that never comes up is given up on
  owned && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.05
done
if ! owned; then
  echo "with_keyring: the Secret Service did not start" >&2
  cat "$scratch/daemon.log" >&2
  exit 1
fi

set +e
XDG_RUNTIME_DIR="$scratch/run" "$@"
status=$?
set -e
exit "$status"
