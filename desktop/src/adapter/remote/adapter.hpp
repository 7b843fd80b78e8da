// The client of one paired remote runtime, as the active runtime resolution and pairing build it:
// a copy of the stored runtime and its gateway client over mutual TLS. Made for one command or job.
//
//   auto adapter = qv::remote::RemoteAdapter::create(stored);
//   if (!adapter) return adapter.error();
//   auto reachable = adapter->probe();
//
// The workspace exchange and the probe reach the gateway; the silo and policy operations are not
// carried to a remote runtime by this build and answer UnsupportedOperation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/input_rules.hpp"
#include "adapter/records/policy_records.hpp"
#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"
#include "adapter/remote/channel_client.hpp"
#include "adapter/runtime/bridge.hpp"

namespace qv::remote {

inline constexpr std::string_view kRemoteBackendOperation = "remote runtime access";
inline constexpr std::size_t kMaxWorkspaceEnvelopeBytes = 131072;

class RemoteAdapter {
public:
    // Copies the runtime and builds its gateway client; sends nothing.
    static ServiceResult<RemoteAdapter> create(const StoredRuntime& runtime);

    const StoredRuntime& runtime() const noexcept { return runtime_; }

    // One workspace exchange: the envelope to "/v1/workspace", the answer only when its ok is true.
    ServiceResult<runtime::WireResponse> workspace_call(const runtime::WireRequest& request) const;
    // Succeeds when the gateway, the mutual TLS and the remote workspace service all answer.
    ServiceStatus probe() const;

    ServiceResult<Silo> stop_silo(std::string_view silo_id) const;
    ServiceResult<Silo> start_silo(std::string_view silo_id) const;
    ServiceResult<Silo> recover_silo(std::string_view silo_id) const;
    ServiceResult<Silo> restart_silo(std::string_view silo_id) const;
    ServiceResult<Silo> create_silo(CreateSiloSpec spec, const std::vector<std::string>& allowed_destinations) const;
    ServiceStatus destroy_silo(std::string_view silo_id) const;
    ServiceResult<std::uint64_t> deny_silo_pendings(std::string_view silo_id) const;
    ServiceResult<std::vector<AuditEvent>> list_network_audit(std::optional<std::string> silo_id) const;
    ServiceResult<std::string> terminal_url(std::string_view silo_id) const;

private:
    RemoteAdapter(StoredRuntime runtime, ChannelClient client) : runtime_(std::move(runtime)), client_(std::move(client)) {}
    StoredRuntime runtime_;
    ChannelClient client_;
};

}  // namespace qv::remote
