#!/usr/bin/env bash
# Pairing and the silo commands of a paired runtime, through quarnvale-invoke.exe under wine
# against the fake gateway on the Linux side: a good pairing whose device key the store keeps
# sealed by the user-scope data protection, a wrong fingerprint, a code used twice, and listing,
# creating and destroying a silo on the paired runtime.
# What wine cannot show: the data protection is wine's own (keyed to the prefix, not to a Windows
# account and its password), and its certificate store is built from the Linux side's, which the
# gateway's pinned TLS does not consult anyway.
#   remote_runtime_test.sh <quarnvale-invoke.exe>
. "$(dirname "$0")/lib.sh"

start_gateway
addr=$gw_address
pairing() { echo "{\"address\":\"$addr\",\"fingerprint\":\"$1\",\"code\":\"$2\"}"; }

# A wrong pin first: the code is not spent, as nothing reached the gateway's pairing route.
check "a wrong fingerprint is refused in the handshake" \
  "err service unavailable: the remote runtime at $addr is unreachable (TLS handshake refused: unexpected error: server certificate fingerprint does not match the pin)" \
  "$(invoke add_remote_runtime "$(pairing aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "$gw_code")")"
check "nothing is stored after a refusal" "absent" "$([ -e "$scratch/appdata/remote-runtimes.json" ] && echo present || echo absent)"

added=$(invoke add_remote_runtime "$(pairing "$gw_fingerprint" "$gw_code")")
check_match "pairing answers the new runtime" '^ok \{"runtime":\{"id":"[0-9a-f]{12}","address":"'"$addr"'",' "$added"
runtime_id=$(json "${added#ok }" 'j["runtime"]["id"]')
store=$(cat "$scratch/appdata/remote-runtimes.json")
check "the device key is not stored in the clear" "" "$(grep -o 'PRIVATE KEY' <<<"$store" || true)"
check "the device key is stored sealed" "protected:v1:" "$(json "$store" 'j["runtimes"][0]["device_key_pem"][:13]')"
# Another desktop (a store of its own) that tries the same code: the gateway refuses it.
check "the code cannot be used twice" "err service rejected request: the pairing code has already been used" \
  "$(QUARNVALE_REMOTE_RUNTIMES_FILE=$(win_path "$scratch/other-store.json") \
       invoke add_remote_runtime "$(pairing "$gw_fingerprint" "$gw_code")")"
check "this store refuses pairing the same gateway again" \
  "err invalid input: this gateway is already paired (same address and fingerprint)" \
  "$(invoke add_remote_runtime "$(pairing "$gw_fingerprint" "$gw_code")")"
check "the pairing test reaches the gateway with the device certificate" 'ok {"ok":true}' \
  "$(invoke pair_test "{\"id\":\"$runtime_id\"}")"

check "the runtime is selected" "ok null" "$(invoke set_active_runtime "{\"target\":\"remote:$runtime_id\"}")"
control POST /world '{"silos":[{"id":"orion","status":"running"}]}' >/dev/null
check "list_silos asks the paired runtime" '["orion"]' "$(json "$(invoke list_silos | sed 's/^ok //')" '[s["id"] for s in j]')"

create='{"id":"wine-1","egressPolicy":"deny","imageId":"pi","variables":{},"secrets":{},"allowedDestinations":[]}'
created=$(invoke --wait create_silo "$create")
check "create_silo answers a job" "ok" "$(sed -n 1p <<<"$created" | cut -c1-2)"
check "the create job succeeds" '["succeeded","silo wine-1 created"]' \
  "$(json "$(sed -n 2p <<<"$created")" '[j[0]["state"], j[0]["summary"]]')"
check "the new silo is listed" '["orion","wine-1"]' "$(json "$(invoke list_silos | sed 's/^ok //')" 'sorted(s["id"] for s in j)')"
destroyed=$(invoke --wait destroy_silo '{"id":"wine-1"}')
check "the destroy job succeeds" '["succeeded","silo wine-1 destroyed"]' \
  "$(json "$(sed -n 2p <<<"$destroyed")" '[j[0]["state"], j[0]["summary"]]')"
check "the destroyed silo is gone" '["orion"]' "$(json "$(invoke list_silos | sed 's/^ok //')" '[s["id"] for s in j]')"
seen=$(control GET /requests)
check "every silo call went to the workspace route with the device certificate" "true" \
  "$(json "$seen" 'all(r["client_fingerprint"] for r in j if r["route"] == "/v1/workspace") and any(r["route"] == "/v1/workspace" for r in j)')"
done_checks
