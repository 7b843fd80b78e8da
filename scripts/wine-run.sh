#!/usr/bin/env bash
# Runs a Windows program under wine for the Windows tests (CTest's emulator in build-windows):
# quiet, without the .NET and HTML engines, and only in the scratch prefix named by WINEPREFIX,
# never the user's own ~/.wine. scripts/test-windows.sh sets one up.
#
# A test program (*_test.exe, *_tests.exe: GoogleTest) writes into a file, which is then passed on
# whole, as output that wine writes into a pipe may stop short; it also writes its results as XML,
# and when its output ends before its summary line, the cases that the XML holds are printed and the
# run fails. Any other program (the invoke tool, whose output the wine scripts read as it comes)
# writes straight to the caller's streams.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: set WINEPREFIX to a scratch folder (scripts/test-windows.sh does)" >&2
  exit 2
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=${QV_WINE:-/usr/lib/wine/wine64}
case "$(basename "${1:-}")" in
  *_test.exe | *_tests.exe) ;;
  *) exec "$wine" "$@" ;;
esac
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# GoogleTest reads this; other programs ignore it.
export GTEST_OUTPUT="xml:Z:$scratch/results.xml"
status=0
"$wine" "$@" >"$scratch/output" 2>&1 &
program=$!
# A time-out of CTest's ends the program with this script.
trap 'kill "$program" 2>/dev/null; exit 143' TERM INT
wait "$program" || status=$?
cat "$scratch/output"
if grep -q '^\[==========\] Running ' "$scratch/output" &&
   ! grep -qE '^\[==========\] [0-9]+ tests? from [0-9]+ test (suite|case)s? ran' "$scratch/output"; then
  echo "wine-run.sh: the output of $(basename "$1") stopped before its summary (exit status $status)" >&2
  if [ -f "$scratch/results.xml" ]; then
    echo "wine-run.sh: its XML results:" >&2
    grep -E '<testsuites |<testcase |<failure ' "$scratch/results.xml" | sed -E 's/^ +/  /' >&2 || true
  else
    echo "wine-run.sh: it wrote no XML results" >&2
  fi
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
