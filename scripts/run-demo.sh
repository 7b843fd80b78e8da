#!/usr/bin/env bash
# Opens Quarnvale Desktop against the demo runtime: installs what is missing, builds the console, the
# desktop and the demo runtime, starts the demo runtime in a scratch folder (its APPDATA, PROGRAMDATA,
# web-view data, the wsl.exe stand-in first on PATH, an image host with a signed "pi" image, a keyring
# of its own for paired runtimes' keys and a remote gateway to pair with), and opens the window.
# Closing the window stops the demo runtime and removes the scratch folder. Without a display it runs
# under a virtual one (QV_DEMO_XVFB=1 forces that).
#
#   bash scripts/run-demo.sh [--keep] [--state DIR]
#
#   --keep        keep the scratch folder when the window closes (or QV_DEMO_KEEP=1), for a reopen
#   --state DIR   reopen on a folder kept before (or QV_DEMO_STATE=DIR): the token, the runtime
#                 choice, the paired gateway and the downloaded images are still there; the folder
#                 is kept again
#
# For the demo's own test: QV_DEMO_SKIP_BUILD=1 skips the set-up and the builds, QV_DEMO_BUILD_DIR
# names the build folder (build), QV_DEMO_DESKTOP a program to open in place of the desktop, and
# QV_DEMO_RUNTIME_ARGS options for the demo runtime (such as "--terminals off").
set -euo pipefail

keep=${QV_DEMO_KEEP:-0}
state=${QV_DEMO_STATE:-}
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --state)
      [ $# -ge 2 ] || { echo "run-demo.sh: --state needs a folder" >&2; exit 2; }
      state=$2
      shift
      ;;
    *) echo "usage: bash scripts/run-demo.sh [--keep] [--state DIR]" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$state" ]; then
  # Only a folder that an earlier run kept: anything else is not the demo's to write into.
  if [ ! -f "$state/demo.env" ] || [ ! -d "$state/appdata" ]; then
    echo "run-demo.sh: $state is not a folder that the demo kept (no demo.env and appdata in it)" >&2
    exit 2
  fi
  state=$(cd "$state" && pwd)
fi
cd "$(dirname "$0")/.."

build=${QV_DEMO_BUILD_DIR:-build}
if [ "${QV_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  if [ -f console/package.json ]; then
    (cd console && npm run build)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target quarnvale_desktop qv-demo-runtime qv-fake-wsl
fi

if [ -n "$state" ]; then
  scratch=$state
  keep=1
else
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarnvale-demo-XXXXXX")
fi
demo_pid=
finish() {
  if [ -n "$demo_pid" ]; then
    kill "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  if [ "$keep" = 1 ]; then
    echo "the demo's folder is kept: $scratch"
    echo "reopen on it with: bash scripts/run-demo.sh --state $scratch"
    return
  fi
  # The demo's helpers end with it, some a moment later: a file one of them writes meanwhile
  # fails a removal, which is tried again.
  for _ in $(seq 40); do
    rm -rf -- "$scratch" 2>/dev/null && return
    sleep 0.25
  done
  rm -rf -- "$scratch" || echo "run-demo.sh: could not remove $scratch" >&2
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# shellcheck disable=SC2086  # the options are words
"$build/tests/demo/qv-demo-runtime" --state "$scratch" ${QV_DEMO_RUNTIME_ARGS:-} >"$scratch/demo.log" 2>&1 &
demo_pid=$!
# Up to 60 s for "ready"; a demo runtime that has ended meanwhile is not waited for.
for _ in $(seq 600); do
  grep -q '^ready' "$scratch/demo.log" 2>/dev/null && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready' "$scratch/demo.log"; then
  if kill -0 "$demo_pid" 2>/dev/null; then
    echo "the demo runtime did not start within 60 s:" >&2
  else
    status=0
    wait "$demo_pid" 2>/dev/null || status=$?
    demo_pid=
    echo "the demo runtime ended at its start (exit status $status):" >&2
  fi
  cat "$scratch/demo.log" >&2
  exit 1
fi
echo "demo runtime: $(grep '^ready' "$scratch/demo.log") (state in $scratch)"

# shellcheck disable=SC1091
source "$scratch/demo.env"
if [ -n "${QV_DEMO_GATEWAY_ADDRESS:-}" ]; then
  fp=$QV_DEMO_GATEWAY_FINGERPRINT
  cat <<EOT
remote gateway to pair with (Runtime section: Remote, then Pair…):
  address       $QV_DEMO_GATEWAY_ADDRESS
  fingerprint   ${fp:0:4}:${fp:4:4}:${fp:8:4}:${fp:12:4}:${fp:16:4}:${fp:20:4}:${fp:24:4}:${fp:28:4}
  pairing code  $QV_DEMO_GATEWAY_CODE (single use; another one: curl -s -X POST $QV_DEMO_GATEWAY_CONTROL/codes)
EOT
fi
export PATH="$QV_DEMO_PATH_PREFIX:$PATH"

if [ -n "${QV_DEMO_DESKTOP:-}" ]; then
  desktop=$QV_DEMO_DESKTOP
else
  # The desktop runs from an installation folder of its own, beside its build identifier and the
  # demo's image-signing key, as an installer would place them.
  install="$scratch/install"
  mkdir -p "$install"
  rm -f "$install/quarnvale_desktop"
  ln -f "$build/desktop/quarnvale_desktop" "$install/" 2>/dev/null || cp "$build/desktop/quarnvale_desktop" "$install/"
  cp "$build/desktop/quarnvale-desktop.buildid" "$install/"
  cp "$QV_DEMO_SIGNING_KEY" "$install/quarnvale-image-signing.asc"
  desktop="$install/quarnvale_desktop"
fi

# Not exec: the trap above stops the demo runtime and removes the folder once the window closes.
if [ "${QV_DEMO_XVFB:-0}" = 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  xvfb-run -a -s "-screen 0 1280x900x24" "$desktop"
else
  "$desktop"
fi
