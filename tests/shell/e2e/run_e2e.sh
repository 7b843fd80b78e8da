#!/usr/bin/env bash
# run_e2e.sh DESKTOP DEMO_RUNTIME OUT_DIR [DEMO OPTION...]: the demo runtime (given those options),
# WebKit's WebDriver and the desktop under the current display (ctest wraps this in xvfb-run), driven
# by the steps of desktop_e2e.mjs, or of the script beside it that QV_E2E_STEPS names.
# Screenshots and logs go to OUT_DIR.
set -euo pipefail
desktop=$1 demo=$2 out=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
state="$out/state"

"$demo" --state "$state" "$@" >"$out/demo.log" 2>&1 &
demo_pid=$!
driver_pid=
cleanup() {
  # The window, which the driver started, first: it would outlive the driver.
  [ -n "$driver_pid" ] && pkill -P "$driver_pid" 2>/dev/null || true
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null || true
  kill "$demo_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 600); do
  grep -q '^ready' "$out/demo.log" 2>/dev/null && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ready' "$out/demo.log" || { echo "the demo runtime did not start:"; cat "$out/demo.log"; exit 1; }
cat "$out/demo.log"

# shellcheck disable=SC1091
source "$state/demo.env"
export PATH="$QV_DEMO_PATH_PREFIX:$PATH"

# The desktop runs from an installation folder of its own, beside its build identifier and the demo's
# image-signing key, as an installer would place them.
install="$out/install"
mkdir -p "$install"
ln -f "$desktop" "$install/" 2>/dev/null || cp "$desktop" "$install/"
cp "$(dirname "$desktop")/quarnvale-desktop.buildid" "$install/"
cp "$QV_DEMO_SIGNING_KEY" "$install/quarnvale-image-signing.asc"
desktop="$install/$(basename "$desktop")"
export QUARNVALE_TEST_AUTOMATION=1

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
WebKitWebDriver --host=127.0.0.1 --port="$port" >"$out/webdriver.log" 2>&1 &
driver_pid=$!
# A minute, which only a driver that hangs or has died reaches, however loaded the machine.
up=
for _ in $(seq 600); do
  curl -fs --max-time 5 "http://127.0.0.1:$port/status" >/dev/null 2>&1 && { up=1; break; }
  kill -0 "$driver_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$up" ] || { echo "WebKitWebDriver did not answer on port $port:"; cat "$out/webdriver.log"; exit 1; }

node "$here/${QV_E2E_STEPS:-desktop_e2e.mjs}" "http://127.0.0.1:$port" "$desktop" "$out/screenshots" "$out/webdriver.log"

# Closing the window ends the program without waiting for anything it started. The bound is the
# check's own: shorter than what the threads it leaves may wait for (a gateway request's 30 s, the
# keepalive's 30 s pause), and long beside the tenth of a second that ending takes on a loaded machine.
for _ in $(seq 100); do
  pgrep -P "$driver_pid" -f quarnvale_desktop >/dev/null || exit 0
  sleep 0.1
done
echo "the desktop was still running 10 s after its window closed"
exit 1
