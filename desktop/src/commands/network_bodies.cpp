// Bodies of the network request and secret commands, on whichever runtime is active. On the local
// runtime the request bodies talk to the policy service directly (no automatic recovery); the secret
// bodies and the clearing go through the facade. On a paired runtime everything goes through its
// adapter.
#include "commands/active_runtime.hpp"
#include "commands/host_bodies.hpp"

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/policy/policy_client.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/win/facade.hpp"

namespace qv::commands::host {

namespace {

policy::ApprovalDecision to_policy(Approval a) {
    switch (a.kind) {
        case Approval::Kind::AllowOnce: return policy::AllowOnce{};
        case Approval::Kind::AllowFor: return policy::AllowFor{a.seconds};
        case Approval::Kind::AllowPermanent: return policy::AllowPermanent{};
        case Approval::Kind::Deny: return policy::Deny{};
    }
    return policy::Deny{};
}

// One decision on the local policy service or through the paired runtime's gateway.
Answer decide(const std::string& request_id, const policy::ApprovalDecision& decision) {
    return on_active_runtime(
        [&](const win::LocalFacade& f) { return null_or_error(policy::policy_decide(f.policy(), request_id, decision)); },
        [&](const remote::RemoteAdapter& r) { return null_or_error(r.decide_request(request_id, decision)); });
}

}  // namespace

Answer list_network_requests_body() {
    return on_active_runtime([](const win::LocalFacade& f) { return list_or_error(policy::policy_list_pending(f.policy())); },
                             [](const remote::RemoteAdapter& r) { return list_or_error(r.list_network_requests()); });
}

Answer list_network_audit_body() {
    // Every silo's history, unfiltered.
    return on_active_runtime([](const win::LocalFacade& f) { return list_or_error(policy::policy_list_audit(f.policy())); },
                             [](const remote::RemoteAdapter& r) { return list_or_error(r.list_network_audit(std::nullopt)); });
}

Answer decide_request_body(std::string request_id, Approval decision) { return decide(request_id, to_policy(decision)); }

Answer deny_request_body(std::string request_id) { return decide(request_id, policy::Deny{}); }

Answer clear_silo_requests_body(std::string id) {
    return on_active_runtime([&](const auto& runtime) { return null_or_error(runtime.clear_silo_requests(id)); });
}

Answer replace_silo_secret_body(std::string id, std::string name, std::string value) {
    // Refused before the runtime is even resolved.
    if (value.size() > kMaxSecretValueBytes) return Answer::error(std::string(kSecretTooLongText));
    return on_active_runtime([&](const auto& runtime) { return null_or_error(runtime.replace_silo_secret(id, name, value)); });
}

Answer clear_silo_secret_body(std::string id, std::string name) {
    return on_active_runtime([&](const auto& runtime) { return null_or_error(runtime.clear_silo_secret(id, name)); });
}

}  // namespace qv::commands::host
