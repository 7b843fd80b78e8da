#!/usr/bin/env bash
# run_demo_test.sh REPO BUILD: scripts/run-demo.sh as an operator meets it, with a stand-in for the
# desktop that records what it was given and "closes its window" at once. Closing removes the scratch
# folder and stops the demo runtime; --keep keeps the folder and --state reopens on it, with what the
# desktop left there and the same gateway; an interrupt cleans up as a closed window does.
set -uo pipefail
repo=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-run-demo-test-XXXXXX")
trap 'rm -rf -- "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The stand-in: records its environment's demo values, leaves a file in APPDATA, exits with $QV_TEST_EXIT
# (0), or with QV_TEST_WAIT waits to be interrupted.
desktop="$work/desktop"
cat >"$desktop" <<'EOT'
#!/usr/bin/env bash
{
  echo "appdata=$APPDATA"
  echo "fingerprint=${QV_DEMO_GATEWAY_FINGERPRINT:-}"
  if [ -f "$APPDATA/left-by-desktop" ]; then echo "found=yes"; else echo "found=no"; fi
} >"$QV_TEST_RECORD"
echo "from an earlier window" >"$APPDATA/left-by-desktop"
if [ "${QV_TEST_WAIT:-0}" = 1 ]; then
  sleep 60 &
  wait
fi
exit "${QV_TEST_EXIT:-0}"
EOT
chmod +x "$desktop"

export QV_DEMO_SKIP_BUILD=1 QV_DEMO_BUILD_DIR=$build QV_DEMO_DESKTOP=$desktop DISPLAY=${DISPLAY:-:qv-test}
export QV_DEMO_RUNTIME_ARGS="--terminals off --viewers off"
unset QV_DEMO_KEEP QV_DEMO_STATE

# Runs the script (with a deadline: run_within seconds, 180 unless set) and sets rc, out, and from the record appdata, folder, fingerprint, found.
run() {
  record="$work/record" out="$work/out"
  rm -f "$record"
  QV_TEST_RECORD=$record timeout "${run_within:-180}" bash "$repo/scripts/run-demo.sh" "$@" >"$out" 2>&1
  rc=$?
  appdata=$(sed -n 's/^appdata=//p' "$record" 2>/dev/null)
  folder=${appdata%/appdata}
  fingerprint=$(sed -n 's/^fingerprint=//p' "$record" 2>/dev/null)
  found=$(sed -n 's/^found=//p' "$record" 2>/dev/null)
}
demo_gone() {  # the bound only ends a wait for a runtime that outlives its script
  for _ in $(seq 120); do
    pgrep -f -- "qv-demo-runtime --state $1( |$)" >/dev/null || return 0
    sleep 0.25
  done
  return 1
}

# A closed window: the folder goes, and the demo runtime with it.
run
[ "$rc" = 0 ] || fail "a plain run ended with $rc: $(cat "$out")"
[ -n "$folder" ] || fail "the desktop did not run: $(cat "$out")"
[ -n "$folder" ] && [ ! -e "$folder" ] || fail "the scratch folder $folder stayed after the window closed"
demo_gone "$folder" || fail "the demo runtime of $folder still runs"

# A desktop that fails: its status is the script's, and the folder goes all the same.
QV_TEST_EXIT=3 run
[ "$rc" = 3 ] || fail "a failed desktop's run ended with $rc"
[ -n "$folder" ] && [ ! -e "$folder" ] || fail "the folder $folder stayed after a failed desktop"

# --keep, then --state: the desktop finds what it left and the same gateway; the folder stays.
run --keep
[ "$rc" = 0 ] || fail "a run with --keep ended with $rc: $(cat "$out")"
kept=$folder first_fingerprint=$fingerprint
[ -n "$kept" ] && [ -f "$kept/appdata/left-by-desktop" ] || fail "--keep did not keep $kept"
grep -qxF "reopen on it with: bash scripts/run-demo.sh --state $kept" "$out" || fail "no reopen hint: $(cat "$out")"
demo_gone "$kept" || fail "the demo runtime of the kept $kept still runs"
run --state "$kept"
[ "$rc" = 0 ] || fail "a reopen ended with $rc: $(cat "$out")"
[ "$folder" = "$kept" ] || fail "the reopen ran in $folder, not in $kept"
[ "$found" = yes ] || fail "the reopened desktop did not find what it left"
[ -n "$first_fingerprint" ] && [ "$fingerprint" = "$first_fingerprint" ] ||
  fail "the reopened gateway's fingerprint $fingerprint is not $first_fingerprint"
[ -d "$kept" ] || fail "a reopened folder was removed"
rm -rf -- "$kept"

# Only a folder that the demo kept is reopened: nothing is written into another one.
mkdir "$work/other"
run --state "$work/other"
[ "$rc" = 2 ] || fail "--state on a foreign folder ended with $rc"
[ -z "$(ls -A "$work/other")" ] || fail "the foreign folder was written into"

# A demo runtime that ends at its start (here its state folder, given again after the script's, cannot
# be made): the script says so at once with the runtime's own error, well inside its 60 s wait for
# "ready", and opens no window. The run's own bound lies between the two, far from both.
QV_DEMO_RUNTIME_ARGS="--terminals off --state /dev/null/demo" run_within=30 run
[ "$rc" = 1 ] || fail "a demo runtime that died at once gave $rc (124: still waiting after 30 s): $(cat "$out")"
grep -q "^the demo runtime ended at its start (exit status [0-9]*):" "$out" || fail "no word of the ended runtime: $(cat "$out")"
grep -q "cannot create directories" "$out" || fail "the runtime's own error was not shown: $(cat "$out")"
[ ! -f "$record" ] || fail "the desktop was opened on a demo runtime that had ended"

# An interrupt of the whole session (Ctrl-C) while the window is open cleans up as a close does.
record="$work/record"
rm -f "$record"
# A background job of a script starts with SIGINT ignored, which a shell cannot trap again: the
# session gets the default back, in a process group of its own, as a terminal's foreground job has.
QV_TEST_RECORD=$record QV_TEST_WAIT=1 python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp("bash", ["bash"] + sys.argv[1:])' "$repo/scripts/run-demo.sh" >"$work/out" 2>&1 &
session=$!
for _ in $(seq 720); do [ -f "$record" ] && break; sleep 0.25; done
folder=$(sed -n 's/^appdata=//p' "$record" 2>/dev/null)
folder=${folder%/appdata}
kill -INT -- "-$session" 2>/dev/null
for _ in $(seq 120); do kill -0 "$session" 2>/dev/null || break; sleep 0.25; done
if kill -0 "$session" 2>/dev/null; then
  fail "the interrupted script still runs"
  kill -KILL -- "-$session" 2>/dev/null
fi
wait "$session" 2>/dev/null
[ -n "$folder" ] && [ ! -e "$folder" ] || fail "the folder $folder stayed after an interrupt: $(cat "$work/out")"
demo_gone "$folder" || fail "the demo runtime of $folder still runs after an interrupt"

[ "$failures" = 0 ] && echo "run-demo.sh: all cases passed"
exit $((failures > 0))
