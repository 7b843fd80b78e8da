#!/usr/bin/env bash
# Cross-builds the portable core and the Windows platform tests with mingw-w64 and runs them under
# wine in a fresh prefix, which is removed again at the end (its wineserver stopped first).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QV_JOBS:-$(nproc)}  # QV_JOBS caps build and test parallelism on a shared machine
wineserver=${QV_WINESERVER:-/usr/lib/wine/wineserver}

cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-windows -j "$jobs"

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine.XXXXXX")
export WINEPREFIX
finish() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT
(cd build-windows && ctest -j "$jobs" --output-on-failure --timeout 300)
