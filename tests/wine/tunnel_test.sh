#!/usr/bin/env bash
# A remote silo's terminal through the loopback forwarder of quarnvale-invoke.exe under wine: the
# tool (one process, so that its forwarder lives between the commands) hands out the terminal's
# loopback URL, a WebSocket client on the Linux side connects to it, and the fake gateway's terminal
# tunnel echoes what the client sends, over the paired runtime's mutual TLS.
# What wine cannot show: Windows' own loopback stack and firewall (wine's sockets are the Linux
# side's), and the web view as the client (node's WebSocket client stands in for it).
#   tunnel_test.sh <quarnvale-invoke.exe>
. "$(dirname "$0")/lib.sh"

start_gateway
pair
control POST /world '{"silos":[{"id":"orion","status":"running"}]}' >/dev/null

mkfifo "$scratch/invoke.in" "$scratch/invoke.out"
bash "$root/scripts/wine-run.sh" "$invoke_exe" --stdin <"$scratch/invoke.in" >"$scratch/invoke.out" 2>>"$scratch/invoke.err" &
peer_pids+=($!)
exec 8>"$scratch/invoke.in"
exec 9<"$scratch/invoke.out"
ask() {
  local line
  printf '%s\n' "$1" >&8
  IFS= read -r -t 120 line <&9 || fail "no answer to $1"
  printf '%s\n' "${line%$'\r'}"
}

answer=$(ask 'terminal_ws_url {"id":"orion"}')
check_match "the terminal URL is a loopback port of the forwarder" '^ok "ws://127\.0\.0\.1:[1-9][0-9]*/"$' "$answer"
url=$(json "${answer#ok }" 'j')

mkfifo "$scratch/ws.in" "$scratch/ws.out"
node "$root/tests/node/ws_peer.js" lines "$url" tty "quarnvale://localhost" \
  <"$scratch/ws.in" >"$scratch/ws.out" 2>"$scratch/ws.err" &
peer_pids+=($!)
exec 4>"$scratch/ws.in"
exec 5<"$scratch/ws.out"
next() {
  local line
  IFS= read -r -t 30 line <&5 || { cat "$scratch/ws.err" >&2; echo "<nothing within 30 s>"; return; }
  printf '%s\n' "$line"
}
check "the console's terminal is opened with its sub-protocol" "open tty" "$(next)"
printf 'hello orion\n' >&4
check "input goes to the silo and its echo comes back" "output hello orion" "$(next)"
printf 'second line\n' >&4
check "the tunnel carries more than one message" "output second line" "$(next)"
check "the same silo keeps its forwarder port" "$answer" "$(ask 'terminal_ws_url {"id":"orion"}')"
tunnels=$(control GET /stats)
check "one tunnel reached the gateway" "1" "$(json "$tunnels" 'j["tunnels_total"]')"
exec 4>&- 8>&-
done_checks
