// Bodies of the network request and secret commands. On the local runtime the request bodies talk
// to the policy service directly (no automatic recovery); the secret bodies go through the facade.
#include "commands/host_bodies.hpp"

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/policy/policy_client.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/win/facade.hpp"

#include <functional>

namespace qv::commands::host {

namespace {

Answer error_of(const ServiceError& e) { return Answer::error(service_error_text(e)); }

// Resolves the active runtime and runs `local` on the local facade.
Answer on_local(const std::function<Answer(const win::LocalFacade&)>& local) {
    auto target = jobs::resolve_active_runtime_text();
    if (!target) return Answer::error(target.error());
    auto* facade = std::get_if<win::LocalFacade>(&*target);
    if (!facade) return remote_unsupported();
    return local(*facade);
}

template <class T>
Answer null_or_error(const ServiceResult<T>& r) {
    return r ? Answer::null() : error_of(r.error());
}

policy::ApprovalDecision to_policy(Approval a) {
    switch (a.kind) {
        case Approval::Kind::AllowOnce: return policy::AllowOnce{};
        case Approval::Kind::AllowFor: return policy::AllowFor{a.seconds};
        case Approval::Kind::AllowPermanent: return policy::AllowPermanent{};
        case Approval::Kind::Deny: return policy::Deny{};
    }
    return policy::Deny{};
}

}  // namespace

Answer list_network_requests_body() {
    return on_local([](const win::LocalFacade& f) {
        auto pending = policy::policy_list_pending(f.policy());
        return pending ? Answer::json(to_json(*pending)) : error_of(pending.error());
    });
}

Answer list_network_audit_body() {
    auto target = jobs::resolve_active_runtime_text();
    if (!target) return Answer::error(target.error());
    auto audit = std::holds_alternative<win::LocalFacade>(*target)
                     ? policy::policy_list_audit(std::get<win::LocalFacade>(*target).policy())
                     : std::get<remote::RemoteAdapter>(*target).list_network_audit(std::nullopt);  // every silo
    return audit ? Answer::json(to_json(*audit)) : error_of(audit.error());
}

Answer decide_request_body(std::string request_id, Approval decision) {
    return on_local([&](const win::LocalFacade& f) {
        return null_or_error(policy::policy_decide(f.policy(), request_id, to_policy(decision)));
    });
}

Answer deny_request_body(std::string request_id) {
    return on_local([&](const win::LocalFacade& f) {
        return null_or_error(policy::policy_decide(f.policy(), request_id, policy::Deny{}));
    });
}

Answer clear_silo_requests_body(std::string id) {
    return on_local([&](const win::LocalFacade& f) { return null_or_error(f.clear_silo_requests(id)); });
}

Answer replace_silo_secret_body(std::string id, std::string name, std::string value) {
    // Refused before the runtime is even resolved.
    if (value.size() > kMaxSecretValueBytes) return Answer::error(std::string(kSecretTooLongText));
    return on_local([&](const win::LocalFacade& f) { return null_or_error(f.replace_silo_secret(id, name, value)); });
}

Answer clear_silo_secret_body(std::string id, std::string name) {
    return on_local([&](const win::LocalFacade& f) { return null_or_error(f.clear_silo_secret(id, name)); });
}

}  // namespace qv::commands::host
