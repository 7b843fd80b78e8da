#!/usr/bin/env bash
# Opens Quarnvale Desktop against the demo runtime: installs what is missing, builds the console, the
# desktop and the demo runtime, starts the demo runtime in a scratch folder (its APPDATA, PROGRAMDATA,
# web-view data, the wsl.exe stand-in first on PATH, an image host with a signed "pi" image, a keyring
# of its own for paired runtimes' keys and a remote gateway to pair with), and opens the window.
# Closing the window stops the demo runtime. Without a display it runs under a virtual one
# (QV_DEMO_XVFB=1 forces that).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ -f console/package.json ]; then
  (cd console && npm run build)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quarnvale_desktop qv-demo-runtime qv-fake-wsl

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quarnvale-demo-XXXXXX")
build/tests/demo/qv-demo-runtime --state "$scratch" >"$scratch/demo.log" 2>&1 &
demo_pid=$!
trap 'kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true' EXIT
for _ in $(seq 600); do grep -q '^ready' "$scratch/demo.log" 2>/dev/null && break; sleep 0.1; done
if ! grep -q '^ready' "$scratch/demo.log"; then
  echo "the demo runtime did not start:" >&2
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

# The desktop runs from an installation folder of its own, beside its build identifier and the
# demo's image-signing key, as an installer would place them.
install="$scratch/install"
mkdir -p "$install"
ln -f build/desktop/quarnvale_desktop "$install/" 2>/dev/null || cp build/desktop/quarnvale_desktop "$install/"
cp build/desktop/quarnvale-desktop.buildid "$install/"
cp "$QV_DEMO_SIGNING_KEY" "$install/quarnvale-image-signing.asc"

if [ "${QV_DEMO_XVFB:-0}" = 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  xvfb-run -a -s "-screen 0 1280x900x24" "$install/quarnvale_desktop"
else
  "$install/quarnvale_desktop"
fi
