#pragma once
// A runtime paired with the fake gateway as the desktop pairs one (a fresh device key, a single-use
// code, the gateway's answer), without a store: the device key stays plain PEM, which the store also
// reads, so a child process can be handed the runtime in a store file without a keyring.
//
//   qv::peers::GatewayPeer gateway;
//   qv::StoredRuntime paired = qv::remote::testing::pair_with(gateway);
//   auto adapter = qv::remote::RemoteAdapter::create(paired);
//   std::ofstream(store) << qv::remote::testing::store_json({paired}, "remote:" + paired.id);
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/records/remote_records.hpp"
#include "gateway_peer.hpp"

namespace qv::remote::testing {

// Throws std::runtime_error when the gateway does not pair.
StoredRuntime pair_with(peers::GatewayPeer& gateway, const std::string& name = "lab");

// The text of a paired-runtime store holding `runtimes` and the active target.
std::string store_json(const std::vector<StoredRuntime>& runtimes, const std::string& active);

// The gateway's request record since `from` (an index into it), parsed.
nlohmann::json requests_since(const peers::GatewayPeer& gateway, std::size_t from = 0);

// The body of each /v1/workspace or /v1/policy request of `record`, in order, as sent.
std::vector<std::string> bodies(const nlohmann::json& record, const std::string& route);

}  // namespace qv::remote::testing
