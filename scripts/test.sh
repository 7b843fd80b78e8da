#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole suite.
# The sanitizer pass runs first so that the last line printed is the full suite's CTest summary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
if [ -f console/package.json ]; then
  (cd console && npm run build)
fi

# The Windows build, cross-compiled with mingw-w64 and run under wine in a scratch prefix.
if [ "${QV_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/test-windows.sh
fi

if [ "${QV_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  # Browser, Node and whole-program tests are left to the plain pass.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -LE nosan -j "$jobs" --output-on-failure --timeout 600)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
cd build
# The reliability drills on their own first, so that their figures show (QV_DRILL_KILLS=10000 for
# the long crash drill); the full suite below runs them once more among the rest.
ctest -L drill --output-on-failure --timeout 900 -V | grep -E '^[0-9]+: (crash drill|load drill|  )|tests passed|tests failed' || true
ctest -j "$jobs" --output-on-failure --timeout 900
