#pragma once
// The policy side of a silo's life, written once for both runtimes: each hands over its own calls
// (the local policy client and workspace bridge, or policy hops and workspace envelopes through a
// paired runtime's gateway) and gets the same steps in the same order.
//
//   qv::policy::SiloPolicyCalls calls = ...;   // one callable per request kind
//   auto silo = qv::policy::apply_new_silo_policy(calls, std::move(created), destinations);
//   auto done = qv::policy::destroy_silo_with_policy(calls, "alpha");
//   std::uint64_t healed = qv::policy::deny_orphan_requests(calls, listed_silos);
//
// Failures of background steps (a silo's pending requests that could not be denied on destroy, an
// orphan that could not be denied) are written to standard error as one line each.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/policy_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"

namespace qv::policy {

// A new silo's default decision is "pending" unless its egress policy, as the runtime returned it,
// is exactly "allow".
bool default_decision_pending(const Silo& silo);
// {"decision":"pending"} or {"decision":"allow"}.
std::string workspace_default_body(bool pending);
// {"destinations":[...]} in the order given; Protocol "encode allow-list request: {}" when a
// destination cannot be written as JSON text.
ServiceResult<std::string> workspace_allowlist_body(const std::vector<std::string>& destinations);

struct SiloPolicyCalls {
    std::function<ServiceStatus(std::string_view silo_id, bool pending)> set_default;
    std::function<ServiceStatus(std::string_view silo_id, const std::vector<std::string>& destinations)> set_allowlist;
    std::function<ServiceStatus(std::string_view silo_id)> clear_default;
    std::function<ServiceStatus(std::string_view silo_id)> clear_allowlist;
    std::function<ServiceResult<std::vector<PendingRequest>>()> list_pending;
    std::function<ServiceStatus(const std::string& request_id)> deny;
    std::function<ServiceStatus(std::string_view silo_id)> destroy_workspace;
    // Whether the roll-back of a failed allow list also clears the allow list: a POST whose answer
    // was lost may still have set it, and a later silo of the same id would inherit it.
    bool rollback_clears_allowlist = false;
};

// After CreateWorkspace returned `created`: its default decision, then its allow list when
// `destinations` is not empty. A failed default destroys the workspace again; a failed allow list
// clears the default (and the allow list, when the calls ask for it) and destroys the workspace.
// The policy error is returned, never a roll-back's.
ServiceResult<Silo> apply_new_silo_policy(const SiloPolicyCalls& calls, Silo created,
                                          const std::vector<std::string>& destinations);

// Clears the default and the allow list (either failure ends it), denies the silo's pending
// requests (a failure only goes to standard error), then destroys the workspace.
ServiceStatus destroy_silo_with_policy(const SiloPolicyCalls& calls, std::string_view silo_id);

// Denies the silo's pending requests in list order; the number denied, or the first failure (the
// requests denied before it stay denied).
ServiceResult<std::uint64_t> deny_pending_requests_of(const SiloPolicyCalls& calls, std::string_view silo_id);

// Denies every pending request whose silo is not among `silos`, whatever its status; the number
// denied. A failed listing gives 0; a failed denial goes to standard error and is skipped.
std::uint64_t deny_orphan_requests(const SiloPolicyCalls& calls, const std::vector<Silo>& silos);

}  // namespace qv::policy
