#!/usr/bin/env bash
# Cross-builds everything but the window, and the tests, with mingw-w64 and runs the tests under wine
# in a fresh prefix, which is removed again at the end (its wineserver stopped first).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QV_JOBS:-$(nproc)}  # QV_JOBS caps build and test parallelism on a shared machine

# The Linux-side peers that the programs under wine start: the Node gateway and WebSocket peers with
# their modules, openssl s_server, curl for the gateway's control calls, nginx for the image host
# (which Debian installs in /usr/sbin, outside a user's PATH: the image test looks there too).
missing=()
for tool in node openssl curl nginx gpg python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || [ -x "/sbin/$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "test-windows.sh: ${missing[*]} missing, which the Windows tests' peers need: run scripts/setup.sh" >&2
  exit 1
fi
if [ ! -d tests/node/node_modules/ws ]; then
  echo "test-windows.sh: tests/node has no node_modules (its peers need the ws module): run scripts/setup.sh, or npm ci in tests/node" >&2
  exit 1
fi

# OpenSSL, libcurl and librnp cross-built from Debian's sources (once per machine; reused after).
deps=$(bash scripts/windows-deps.sh)
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQV_WINDOWS_DEPS="$deps" >/dev/null
cmake --build build-windows -j "$jobs"

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine.XXXXXX")
export WINEPREFIX
# wineserver puts its socket's folder in a wine-XXXXXX of its own below TMPDIR (the prefix's file
# "wineserver" names it, and every wine process of the prefix must look for it below the same
# TMPDIR) and leaves it behind when it ends: the run's TMPDIR lies in the prefix, so it goes with it.
TMPDIR=$WINEPREFIX/tmp
export TMPDIR
mkdir -m 0700 "$TMPDIR"
# The scratch folders that both sides reach lie in a folder of this build's own, which the Windows
# side reaches as drive S: (scripts/windows-prefix.sh maps it): wine shows a sticky folder such as
# /tmp as one that everyone may change (it derives access lists from the mode bits, and knows no
# sticky bit), and the program keeps no state below such a folder, so the folders above the checkout
# (Z:\tmp\... for a checkout in /tmp) must not be on the way to it.
QV_WINE_SCRATCH=$PWD/build-windows/wine-scratch
export QV_WINE_SCRATCH
rm -rf "$QV_WINE_SCRATCH"
mkdir -m 0700 "$QV_WINE_SCRATCH"
finish() {
  bash scripts/wine-end.sh "$WINEPREFIX"
  rm -rf "$QV_WINE_SCRATCH"
}
trap finish EXIT
(cd build-windows && ctest -j "$jobs" --output-on-failure --timeout 300)
