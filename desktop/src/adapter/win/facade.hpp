// The local runtime's side of RuntimeTarget: every silo, secret, token and runtime operation
// that a command or job directs at the local WSL2 runtime. Build one afresh per command or job
// from the current settings and drop it at the end; it holds no connection or cache.
//
//   auto facade = qv::win::LocalFacade::create();
//   auto silo = facade.start_silo("alpha");            // bridge call with automatic recovery
//   auto url = facade.terminal_ws_url("alpha");        // checked "ws://127.0.0.1:<port>/"
//   std::uint64_t healed = qv::win::heal_orphan_pendings(facade);
//
// Every operation blocks its thread (also while a recovery waits for the bridge).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/policy/policy_client.hpp"
#include "adapter/policy/silo_policy.hpp"
#include "adapter/records/image_records.hpp"
#include "adapter/records/input_rules.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"
#include "adapter/runtime/bridge.hpp"
#include "adapter/win/facts.hpp"

namespace qv::win {

inline constexpr std::string_view kSilosStillRunningText =
    "silo(s) are still running \u2014 stop them before uninstalling the runtime";

class LocalFacade {
public:
    // From the environment and the stored operator token; sends nothing, never fails.
    static LocalFacade create();
    LocalFacade(runtime::WorkspaceBridgeClient bridge, policy::PolicyClient policy)
        : bridge_(std::move(bridge)), policy_(std::move(policy)) {}

    const runtime::WorkspaceBridgeClient& bridge() const noexcept { return bridge_; }
    // The network-request commands use this client directly.
    const policy::PolicyClient& policy() const noexcept { return policy_; }

    ServiceResult<std::vector<Silo>> list_silos() const;
    ServiceResult<std::vector<Image>> list_images() const;
    ServiceResult<Silo> start_silo(std::string_view silo_id) const;
    ServiceResult<Silo> stop_silo(std::string_view silo_id) const;
    ServiceResult<Silo> recover_silo(std::string_view silo_id) const;
    // Stop, then start; a failed start after a good stop is StopSucceededStartFailed.
    ServiceResult<Silo> restart_silo(std::string_view silo_id) const;
    // CreateWorkspace, then the silo's default decision and allow list; a policy failure rolls
    // the new workspace back and is returned.
    ServiceResult<Silo> create_silo(CreateSiloSpec spec, const std::vector<std::string>& allowed_destinations) const;
    // CreateWorkspace alone (no recovery, no policy).
    ServiceResult<Silo> create_workspace(const CreateSiloSpec& spec) const;
    // Policy clean-up, then DestroyWorkspace; a denial failure only goes to standard error.
    ServiceStatus destroy_silo(std::string_view silo_id) const;
    ServiceResult<Silo> replace_silo_secret(std::string_view silo_id, std::string_view name,
                                            std::string_view value) const;
    ServiceResult<Silo> clear_silo_secret(std::string_view silo_id, std::string_view name) const;
    // Denies the silo's pending requests; the number denied, or the first failure.
    ServiceResult<std::uint64_t> deny_silo_pendings(std::string_view silo_id) const;
    ServiceResult<std::uint64_t> clear_silo_requests(std::string_view silo_id) const;

    ServiceResult<std::string> reveal_operator_token() const;
    ServiceStatus refetch_operator_token() const;

    // "http://127.0.0.1:<port>/vnc.html"; the silo's status is not looked at.
    ServiceResult<std::string> viewer_url(std::string_view silo_id) const;
    // "http://127.0.0.1:<port>/"; the port range is not checked here (check_terminal_url is).
    ServiceResult<std::string> terminal_url(std::string_view silo_id) const;
    // "ws://127.0.0.1:<port>/" for a running silo with a port in 6113-6131.
    ServiceResult<std::string> terminal_ws_url(std::string_view silo_id) const;

    // Never fails; every problem shows as a field value.
    RuntimeFacts runtime_facts() const;
    // Refuses while a silo runs (when the bridge answers); the uninstall's report text.
    ServiceResult<std::string> uninstall_runtime() const;
    // Starts the distro and the keepalive and waits for the bridge.
    ServiceStatus ensure_runtime() const;

    // The policy requests of create, destroy and the denial sweeps, on this runtime's clients.
    policy::SiloPolicyCalls policy_calls() const;

private:
    runtime::WorkspaceBridgeClient bridge_;
    policy::PolicyClient policy_;
};

// Denies every pending request whose silo is no longer listed; the number denied (0 when
// either listing fails). A failed denial goes to standard error and is skipped.
std::uint64_t heal_orphan_pendings(const LocalFacade& facade);

}  // namespace qv::win

#include "adapter/jobs/job_table.hpp"

namespace qv::win {

// Body of the "runtime-start" job that a recovery queues: stage, ensure_runtime, outcome.
jobs::JobResult run_runtime_start_job(jobs::JobContext& ctx, const LocalFacade& facade);

}  // namespace qv::win
