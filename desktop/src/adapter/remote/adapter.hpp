// The client of one paired remote runtime, as the active runtime resolution and pairing build it:
// a copy of the stored runtime and its gateway client over mutual TLS. Made for one command or job
// and dropped at its end; it keeps nothing between operations and never recovers, waits or retries.
// The gateway client itself is kept per paired runtime (for_runtime) and shared by every adapter of
// that runtime, so a command does not parse the identity and build a TLS context again.
//
//   auto adapter = qv::remote::RemoteAdapter::for_runtime(stored);   // or create(): a client of its own
//   if (!adapter) return adapter.error();
//   auto silo = adapter->start_silo("alpha");             // one envelope to "/v1/workspace"
//   auto pending = adapter->list_network_requests();      // one policy hop to "/v1/policy"
//   (void)adapter->heal_orphan_pendings();               // never fails; failures go to stderr
//
// Every operation that takes a silo id applies the silo ID rule itself before anything is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/policy/policy_client.hpp"
#include "adapter/policy/silo_policy.hpp"
#include "adapter/records/image_records.hpp"
#include "adapter/records/input_rules.hpp"
#include "adapter/records/policy_records.hpp"
#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"
#include "adapter/runtime/bridge.hpp"

namespace qv::remote {

inline constexpr std::size_t kMaxWorkspaceEnvelopeBytes = 131072;
inline constexpr std::string_view kWorkspaceEnvelopeTooLarge = "the workspace envelope exceeds the request size limit";

// Defined with the loopback forwarder (forwarder.hpp); declared here so that this header, which
// every command includes, stays free of Asio.
enum class TunnelKind;

// The gateway client (channel_client.hpp). Held by pointer so that this header needs no TLS
// library: the builds without one compile the callers against a stand-in adapter.
struct ChannelClient;

class RemoteAdapter {
public:
    // Copies the runtime and builds its gateway client; sends nothing.
    static ServiceResult<RemoteAdapter> create(const StoredRuntime& runtime);
    // Copies the runtime, over the process's kept gateway client for it: built on first use and
    // built again when the stored entry differs in any field from the one it was built for. Safe on
    // any thread; sends nothing.
    static ServiceResult<RemoteAdapter> for_runtime(const StoredRuntime& runtime);
    // Drops the kept gateway client of that runtime id (adapters still using it keep it until they end).
    static void forget_client(std::string_view id);

    // The gateway client, shared by every adapter made for the same stored entry.
    const std::shared_ptr<const ChannelClient>& client() const noexcept { return client_; }

    // Moved, never copied.
    RemoteAdapter(RemoteAdapter&&) noexcept = default;
    RemoteAdapter& operator=(RemoteAdapter&&) noexcept = default;
    RemoteAdapter(const RemoteAdapter&) = delete;
    RemoteAdapter& operator=(const RemoteAdapter&) = delete;

    const StoredRuntime& runtime() const noexcept { return runtime_; }

    // --- workspace operations: one envelope each to "/v1/workspace" ---

    // One workspace exchange: the answer only when its ok is true.
    ServiceResult<runtime::WireResponse> workspace_call(const runtime::WireRequest& request) const;
    // Succeeds when the gateway, the mutual TLS and the remote workspace service all answer.
    ServiceStatus probe() const;
    ServiceResult<std::vector<Silo>> list_silos() const;
    ServiceResult<Silo> silo_status(std::string_view silo_id) const;
    ServiceResult<Silo> start_silo(std::string_view silo_id) const;
    ServiceResult<Silo> stop_silo(std::string_view silo_id) const;
    ServiceResult<Silo> recover_silo(std::string_view silo_id) const;
    // Stop, then start; a failed start after a good stop is StopSucceededStartFailed.
    ServiceResult<Silo> restart_silo(std::string_view silo_id) const;
    // DestroyWorkspace alone, without the policy clean-up.
    ServiceStatus destroy_workspace(std::string_view silo_id) const;
    ServiceResult<std::vector<Image>> list_images() const;
    ServiceResult<Silo> clear_silo_secret(std::string_view silo_id, std::string_view name) const;
    ServiceResult<Silo> replace_silo_secret(std::string_view silo_id, std::string_view name,
                                            std::string_view value) const;

    // --- policy operations: one policy hop each to "/v1/policy" ---

    // The policy service's answer body; a body that is not JSON travels as null.
    ServiceResult<std::string> policy_call(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body) const;
    ServiceResult<std::vector<PendingRequest>> list_network_requests() const;
    // The whole history, or only that silo's events when a silo id is given.
    ServiceResult<std::vector<AuditEvent>> list_network_audit(std::optional<std::string> silo_id) const;
    ServiceResult<PendingRequest> decide_request(std::string_view request_id,
                                                 const policy::ApprovalDecision& decision) const;
    ServiceStatus clear_workspace_default(std::string_view silo_id) const;
    // Denies the silo's pending requests; the number denied, or the first failure. The id is not
    // checked here (the callers have).
    ServiceResult<std::uint64_t> deny_silo_pendings(std::string_view silo_id) const;
    ServiceResult<std::uint64_t> clear_silo_requests(std::string_view silo_id) const;
    // Denies the pending requests of silos the runtime no longer lists; the number denied. A
    // failed listing, or a Status answer without the silo list, gives 0 silently; a failed denial
    // one line on standard error.
    std::uint64_t heal_orphan_pendings() const;

    // --- both services ---

    // CreateWorkspace, then the default decision and the allow list, rolled back on failure. An
    // answer naming another silo than the requested id fails the create and touches nothing; so
    // does, for a create without an id, one naming a silo that a Status just before it listed.
    ServiceResult<Silo> create_silo(CreateSiloSpec spec, const std::vector<std::string>& allowed_destinations) const;
    // Clears the default and the allow list, denies pending requests (a failure only goes to
    // standard error), then DestroyWorkspace.
    ServiceStatus destroy_silo(std::string_view silo_id) const;

    // --- viewer and terminal: the silo looked up, then a loopback forwarder tunnel ---
    // "http://127.0.0.1:<port>/vnc.html", "http://127.0.0.1:<port>/" and "ws://127.0.0.1:<port>/"
    // on the port of the forwarder listener for the silo, started on first need and reused after.

    ServiceResult<std::string> viewer_url(std::string_view silo_id) const;
    ServiceResult<std::string> terminal_url(std::string_view silo_id) const;
    ServiceResult<std::string> terminal_ws_url(std::string_view silo_id) const;
    // The local port of the forwarder listener for the silo's viewer or terminal at this runtime.
    ServiceResult<std::uint16_t> open_tunnel(std::string_view silo_id, TunnelKind kind) const;

private:
    RemoteAdapter(StoredRuntime runtime, std::shared_ptr<const ChannelClient> client)
        : runtime_(std::move(runtime)), client_(std::move(client)) {}
    policy::SiloPolicyCalls policy_calls() const;

    StoredRuntime runtime_;
    std::shared_ptr<const ChannelClient> client_;  // never null
};

}  // namespace qv::remote
