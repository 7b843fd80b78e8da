/*
 * Turns a target text into the object that silo operations are called on: "local" gives the local
 * facade, "remote:<id>" an adapter for the stored runtime with that id. The active-runtime
 * functions read the stored text and pass it through the same resolver, so a stored target and one
 * named by a queued job are treated alike. Failures come back as values, and nothing is cached
 * here.
 */
#include "adapter/jobs/runtime_target.hpp"

#include "adapter/remote/store.hpp"

namespace qv::jobs {

ServiceResult<RuntimeTarget> resolve_active_runtime() {
    const auto path = remote::remote_runtimes_path();
    auto target = remote::active_runtime_target(path);
    if (!target) {
        return unexpected(ServiceError::service_unavailable("could not resolve the active runtime: " +
                                                            service_error_text(target.error())));
    }
    return resolve_runtime_target(*target);
}

ServiceResult<RuntimeTarget> resolve_runtime_target(std::string_view text) {
    const auto path = remote::remote_runtimes_path();
    if (text == "local") return RuntimeTarget(win::LocalFacade::create());
    constexpr std::string_view prefix = "remote:";
    if (text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix) {
        // For "remote:ab" this is "ab"; a bare "remote:" gives an empty id, which still goes to
        // the store lookup.
        const std::string_view id = text.substr(prefix.size());
        auto stored = remote::find_runtime(path, id);
        if (!stored) {
            // A runtime removed from the store by hand leaves no client behind.
            if (stored.error().kind() == ServiceErrorKind::SiloNotFound) remote::RemoteAdapter::forget_client(id);
            return unexpected(stored.error());
        }
        auto adapter = remote::RemoteAdapter::for_runtime(*stored);
        if (!adapter) return unexpected(adapter.error());
        return RuntimeTarget(std::move(*adapter));
    }
    return unexpected(ServiceError::invalid_input(std::string(kMalformedTargetText)));
}

Expected<RuntimeTarget, std::string> resolve_active_runtime_text() {
    auto target = resolve_active_runtime();
    if (!target) return unexpected(service_error_text(target.error()));
    return std::move(*target);
}

}  // namespace qv::jobs
