#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole suite.
# The sanitizer pass runs first so that the last line printed is the full suite's CTest summary;
# after it nothing more is printed unless a process that the tests started is still running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

# Every process that the tests start inherits this mark, which tells their leftovers apart from
# anything else running on the machine.
QV_TEST_RUN="$$-$(date +%s%N)"
export QV_TEST_RUN

jobs=${QV_JOBS:-$(nproc)}  # QV_JOBS caps build and test parallelism on a shared machine
if [ -f console/package.json ]; then
  (cd console && npm run build)
fi

# The Windows build, cross-compiled with mingw-w64 and run under wine in a scratch prefix.
if [ "${QV_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/test-windows.sh
fi

# A Release build with the default options, built only (its tests are the ones below at another
# optimisation level): the optimiser's own warnings, which -Werror turns into errors, differ by level.
if [ "${QV_SKIP_RELEASE:-0}" != 1 ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-release -j "$jobs"
fi

if [ "${QV_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$jobs"
  # Browser, Node and whole-program tests are left to the plain pass.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -LE nosan -j "$jobs" --output-on-failure --timeout 600)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TEST_AUTOMATION=ON >/dev/null
cmake --build build -j "$jobs"
# Every test source is part of a program that the suite runs.
python3 scripts/check-test-sources.py build
# The reliability drills on their own first, so that their figures show (QV_DRILL_KILLS=10000 for
# the long crash drill); the full suite below runs them once more among the rest.
(cd build && ctest -L drill --output-on-failure --timeout 900 -V |
  grep -E '^[0-9]+: (crash drill|load drill|secrets drill|  )|tests passed|tests failed' || true)
(cd build && ctest -j "$jobs" --output-on-failure --timeout 900)

# Processes started since this script began (other than the script, its ancestors and the helpers
# of this check) that carry the mark, or that run a program of the build folders, one line each.
# Whatever else a developer runs in the checkout meanwhile is not counted.
read_stat() {  # sets stat_parent and stat_start (clock ticks after boot) for one process
  local line
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  # shellcheck disable=SC2086
  set -- ${line##*) }
  stat_parent=$2 stat_start=${20}
}
read_stat $$
began=$stat_start
leftovers() {
  local keep=" $BASHPID " pid=$$ dir cwd cmd
  while [ "$pid" -gt 1 ] && read_stat "$pid"; do
    keep+="$pid "
    pid=$stat_parent
  done
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [[ "$keep" == *" $pid "* ]] && continue
    read_stat "$pid" || continue
    [[ "$keep" == *" $stat_parent "* ]] && continue  # this check's own helpers
    [ "$stat_start" -ge "$began" ] || continue
    cwd=$(readlink "$dir/cwd" 2>/dev/null) || continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"$dir/cmdline") || continue
    [ -n "$cmd" ] || continue  # a process that is just ending
    if [[ "$cmd" == *"$root/build"* ]] ||
       tr '\0' '\n' 2>/dev/null <"$dir/environ" | grep -qx "QV_TEST_RUN=$QV_TEST_RUN"; then
      echo "$pid $cmd(in $cwd)"
    fi
  done
}

# Peers end when their test does, some a moment later: allow them a few seconds.
for _ in $(seq 20); do
  left=$(leftovers)
  [ -z "$left" ] && exit 0
  sleep 0.5
done
echo "processes started by the tests are still running:" >&2
echo "$left" >&2
exit 1
