# Helpers of the wine tests, sourced by each with the Windows invoke tool as its first argument.
# The tool runs under wine (scripts/wine-run.sh, in the prefix that WINEPREFIX names); its peers run
# here, on the Linux side, and are reached over loopback. Every peer is tied to this script: it ends
# when the script ends, however that happens.
set -euo pipefail
invoke_exe=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
# In the build's own scratch folder when the harness names one (scripts/test-windows.sh says why).
scratch=$(mktemp -d "${QV_WINE_SCRATCH:-${TMPDIR:-/tmp}}/qv-wine-test.XXXXXX")
failures=0
peer_pids=()
finish() {
  local pid
  for pid in "${peer_pids[@]+"${peer_pids[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${peer_pids[@]+"${peer_pids[@]}"}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap finish EXIT

fail() { echo "FAIL $*" >&2; exit 1; }
# check <what> <expected> <actual>: one line per check; a mismatch is counted and shown.
check() {
  if [ "$2" == "$3" ]; then
    echo "ok   $1"
  else
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
# check_match <what> <extended regex> <actual>
check_match() {
  if [[ "$3" =~ $2 ]]; then
    echo "ok   $1"
  else
    printf 'FAIL %s\n  expected to match: %s\n  actual:            %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
done_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# json <text> <python expression over j>: a value read from JSON text, printed as JSON when it is
# not a string.
json() {
  python3 -c 'import json, sys
j = json.loads(sys.argv[1])
v = eval(sys.argv[2])
print(v if isinstance(v, str) else json.dumps(v, separators=(",", ":")))' "$1" "$2"
}

# A Windows path for a folder or file of the Linux side, as the Windows programs take it: in the
# scratch folder (QV_WINE_SCRATCH) on its drive S:, elsewhere on Z:.
win_path() {
  local path=$1
  if [ -n "${QV_WINE_SCRATCH:-}" ] && [[ "$path" == "$QV_WINE_SCRATCH"/* ]]; then
    path=${path#"$QV_WINE_SCRATCH"}
    echo "S:${path//\//\\}"
  else
    echo "Z:${path//\//\\}"
  fi
}

# Every run of the tool keeps its paired runtimes in a store of this test's own (wine sets APPDATA
# from its registry, whatever the environment says).
export QUARNVALE_REMOTE_RUNTIMES_FILE
QUARNVALE_REMOTE_RUNTIMES_FILE=$(win_path "$scratch/appdata/remote-runtimes.json")
mkdir -p "$scratch/appdata"

# invoke <args...>: one run of the tool, its output without the console's CRs (with --wait the job
# snapshots follow the answer line); its standard error goes to invoke.err.
invoke() {
  bash "$root/scripts/wine-run.sh" "$invoke_exe" "$@" 2>>"$scratch/invoke.err" | tr -d '\r' || true
}

# start_gateway [world]: the fake gateway; sets gw_address, gw_fingerprint, gw_code, gw_control.
start_gateway() {
  mkfifo "$scratch/gw.in" "$scratch/gw.out"
  node "$root/tests/node/fake-gateway/gateway.mjs" --dir "$scratch/gateway" --port 0 --world "${1:-empty}" \
    <"$scratch/gw.in" >"$scratch/gw.out" 2>"$scratch/gateway.err" &
  peer_pids+=($!)
  # The gateway ends when its input does: this script holds the writing end.
  exec 7>"$scratch/gw.in"
  exec 6<"$scratch/gw.out"
  local ready
  IFS= read -r -t 60 ready <&6 || { cat "$scratch/gateway.err" >&2; fail "the fake gateway did not start"; }
  gw_address=$(json "$ready" 'j["address"]')
  gw_fingerprint=$(json "$ready" 'j["fingerprint"]')
  gw_code=$(json "$ready" 'j["pairing_code"]')
  gw_control=$(json "$ready" 'j["control"]')
}
# control <method> <path> [body]: a call of the gateway's control interface.
control() { curl -sS --max-time 30 -X "$1" -H 'content-type: application/json' --data "${3:-}" "$gw_control$2"; }

# pair: pairs the tool with the gateway and selects the runtime; sets runtime_id.
pair() {
  local added
  added=$(invoke add_remote_runtime "{\"address\":\"$gw_address\",\"fingerprint\":\"$gw_fingerprint\",\"code\":\"$gw_code\"}")
  [[ "$added" == "ok "* ]] || fail "pairing: $added"
  runtime_id=$(json "${added#ok }" 'j["runtime"]["id"]')
  [ "$(invoke set_active_runtime "{\"target\":\"remote:$runtime_id\"}")" = "ok null" ] || fail "selecting the runtime"
}
