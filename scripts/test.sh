#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole suite.
# The sanitizer pass runs first so that the last line printed is the full suite's CTest summary;
# after it nothing more is printed unless a process that the tests started is still running or the
# run left something new in the user's home or in its temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

# What the run leaves in the user's home: a listing of it taken now, after the set-up, and again at the
# end. Left out of both, as the set-up's own: npm's cache (~/.npm/_cacache, filled by the set-up's
# npm ci), the cross-built Windows libraries (~/.cache/quarnvale/windows-deps, scripts/windows-deps.sh,
# made by the set-up and reused by the Windows build), and this checkout with its build folders where
# it lies in the home. The tests keep their configuration, cache and data folders and npm's logs under
# the build trees (cmake/test_homes.cmake); npm runs of this script log into build/npm-logs.
deps_cache=${QV_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quarnvale/windows-deps}
export npm_config_logs_dir="$root/build/npm-logs" npm_config_update_notifier=false
# The run's own temporary folder, TMPDIR of all that it starts: sticky and open to all as /tmp is, so
# that the program judges what lies there as it judges /tmp. What is left in it is the run's, however
# many others use /tmp meanwhile; the check at the end lists it, and the folder goes with the run.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/qv-test-run.XXXXXX")
chmod 1777 "$run_tmp"
home_listing() {
  find "$HOME" -xdev -mindepth 1 \( -path "$HOME/.npm/_cacache" -o -path "$deps_cache" -o -path "$root" \
    -o -path "$run_tmp" \) -prune -o -print 2>/dev/null | LC_ALL=C sort
}
home_before=$(mktemp "${TMPDIR:-/tmp}/qv-home-before.XXXXXX")
# A folder that a test left without write access is opened up first, so that it goes too.
trap 'rm -f "$home_before"; chmod -R u+rwX "$run_tmp" 2>/dev/null; rm -rf "$run_tmp"' EXIT
home_listing >"$home_before"
export TMPDIR=$run_tmp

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

# The fuzz targets, built with clang together with everything else as the README's recipe builds
# them (its first line, the console's build, ran above), each run for a few seconds from its
# committed seed corpus (CTest label fuzz); what the runs find stays in build-fuzz/fuzz-runs, and
# what made one fail is replayed first by the next.
if [ "${QV_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  (cd build-fuzz && ctest -L fuzz -j "$jobs" --output-on-failure --timeout 120)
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
status=0
for _ in $(seq 20); do
  left=$(leftovers)
  [ -z "$left" ] && break
  sleep 0.5
done
if [ -n "$left" ]; then
  echo "processes started by the tests are still running:" >&2
  echo "$left" >&2
  status=1
fi

# Anything new in the home (made by the tests, or by something else that ran on the machine meanwhile).
added=$(home_listing | LC_ALL=C comm -13 "$home_before" -)
if [ -n "$added" ]; then
  echo "the run left new files in $HOME:" >&2
  echo "$added" | head -50 >&2
  status=1
fi

# What the tests, their peers and the wine prefixes left in the run's temporary folder, by the names
# that the suite and the programs it starts give theirs (the compilers' scratch files are not of them).
left_tmp=$(cd "$run_tmp" && find . -mindepth 1 -maxdepth 1 \( -name 'qv-*' -o -name 'quarnvale-*' -o -name 'wine-*' \
  -o -name 'playwright*' -o -name '.org.chromium.*' \) -exec find {} \; 2>/dev/null | sed 's|^\./||' | LC_ALL=C sort)
if [ -n "$left_tmp" ]; then
  echo "the run left files in the temporary folder:" >&2
  echo "$left_tmp" | head -50 >&2
  status=1
fi
exit "$status"
