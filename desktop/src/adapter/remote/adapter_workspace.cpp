// The workspace operations of the remote adapter, each one envelope through workspace_call, the
// two operations that change both services (create and destroy), and the viewer and terminal
// URLs, which look the silo up with one envelope and then open or reuse a forwarder tunnel.
#include "adapter/remote/adapter.hpp"

#include <algorithm>

#include "adapter/records/silo_steps.hpp"
#include "adapter/remote/forwarder.hpp"
#include "adapter/remote/tunnel_urls.hpp"
#include "platform/system/text.hpp"

namespace qv::remote {

namespace {

using runtime::WireRequest;

WireRequest envelope(const char* method) {
    WireRequest q;
    q.method = method;
    return q;
}

WireRequest silo_envelope(const char* method, std::string_view silo_id) {
    WireRequest q = envelope(method);
    q.workspace_id = std::string(silo_id);
    return q;
}

template <class T>
std::vector<T> list_or_empty(std::optional<std::vector<T>>& list) {
    if (!list) return {};
    return std::move(*list);
}

}  // namespace

ServiceResult<std::vector<Silo>> RemoteAdapter::list_silos() const {
    auto answer = workspace_call(envelope("Status"));
    if (!answer) return unexpected(std::move(answer).error());
    return list_or_empty(answer->workspaces);
}

ServiceResult<std::vector<Image>> RemoteAdapter::list_images() const {
    auto answer = workspace_call(envelope("ListImages"));
    if (!answer) return unexpected(std::move(answer).error());
    return list_or_empty(answer->images);
}

namespace {

// Checks the id, sends `request` and takes the silo from the answer.
ServiceResult<Silo> silo_answer(const RemoteAdapter& adapter, std::string_view silo_id, const WireRequest& request) {
    if (auto ok = check_silo_id(silo_id); !ok) return unexpected(ok.error());
    auto answer = adapter.workspace_call(request);
    if (!answer) return unexpected(std::move(answer).error());
    if (!answer->workspace) return unexpected(ServiceError::protocol("the workspace service did not return the silo"));
    return std::move(*answer->workspace);
}

}  // namespace

ServiceResult<Silo> RemoteAdapter::silo_status(std::string_view id) const {
    return silo_answer(*this, id, silo_envelope("Status", id));
}
ServiceResult<Silo> RemoteAdapter::start_silo(std::string_view id) const {
    return silo_answer(*this, id, silo_envelope("StartWorkspace", id));
}
ServiceResult<Silo> RemoteAdapter::stop_silo(std::string_view id) const {
    return silo_answer(*this, id, silo_envelope("StopWorkspace", id));
}
ServiceResult<Silo> RemoteAdapter::recover_silo(std::string_view id) const {
    return silo_answer(*this, id, silo_envelope("RecoverWorkspace", id));
}

ServiceResult<Silo> RemoteAdapter::restart_silo(std::string_view id) const {
    return restart_by_stop_and_start(id, [&] { return stop_silo(id); }, [&] { return start_silo(id); });
}

ServiceStatus RemoteAdapter::destroy_workspace(std::string_view id) const {
    if (auto ok = check_silo_id(id); !ok) return ok;
    auto answer = workspace_call(silo_envelope("DestroyWorkspace", id));
    if (!answer) return unexpected(std::move(answer).error());
    return {};
}

ServiceResult<Silo> RemoteAdapter::clear_silo_secret(std::string_view id, std::string_view name) const {
    if (auto ok = check_silo_id(id); !ok) return unexpected(ok.error());
    if (auto ok = check_config_name(name); !ok) return unexpected(ok.error());
    WireRequest q = silo_envelope("UpdateWorkspaceSecrets", id);
    q.clear_secrets.emplace_back(name);
    return silo_answer(*this, id, q);
}

ServiceResult<Silo> RemoteAdapter::replace_silo_secret(std::string_view id, std::string_view name,
                                                       std::string_view value) const {
    if (auto ok = check_silo_id(id); !ok) return unexpected(ok.error());
    if (auto ok = check_secret(name, value); !ok) return unexpected(ok.error());
    WireRequest q = silo_envelope("UpdateWorkspaceSecrets", id);
    q.secrets.emplace(std::string(name), std::string(value));
    return silo_answer(*this, id, q);
}

ServiceResult<Silo> RemoteAdapter::create_silo(CreateSiloSpec spec, const std::vector<std::string>& destinations) const {
    WireRequest q = envelope("CreateWorkspace");
    q.egress_policy = spec.egress_policy();
    q.image_id = spec.image_id();
    std::string id = std::move(spec).take_id();
    if (!id.empty()) q.workspace_id = id;
    q.variables = std::move(spec).take_variables();
    q.secrets = std::move(spec).take_secrets();
    // The silos that exist before the create are listed first, whether or not an id is asked for:
    // a gateway that answers a create with a silo it already had (an idempotent one, or one naming
    // another silo) must not get that silo's policy rewritten and, on a failed step, the silo
    // destroyed. A list that is missing is no proof that there are none.
    // Measured first, as workspace_call would, so that an envelope too large sends nothing.
    if (runtime::write_wire_request(q).size() > kMaxWorkspaceEnvelopeBytes) {
        return unexpected(ServiceError::invalid_input(std::string(kWorkspaceEnvelopeTooLarge)));
    }
    auto listed = workspace_call(envelope("Status"));
    if (!listed) return unexpected(std::move(listed).error());
    if (!listed->workspaces) {
        return unexpected(ServiceError::protocol("the workspace service did not return the list of silos"));
    }
    std::vector<std::string> existing;
    for (auto& silo : *listed->workspaces) existing.push_back(std::move(silo.id));
    if (!id.empty() && std::find(existing.begin(), existing.end(), id) != existing.end()) {
        return unexpected(ServiceError::invalid_input("silo " + id + " already exists"));
    }
    auto answer = workspace_call(q);
    if (!answer) return unexpected(std::move(answer).error());
    if (!answer->workspace) return unexpected(ServiceError::protocol("the workspace service did not return the new silo"));
    // Another silo than the one asked for is not ours to change: its default, allow list and, on a
    // failed step, the silo itself would go.
    const std::string& answered = answer->workspace->id;
    if (!id.empty() && answered != id) {
        return unexpected(ServiceError::protocol("the workspace service returned the silo \"" +
                                                 platform::escape_controls(answered) +
                                                 "\" instead of the requested \"" + id + "\""));
    }
    if (std::find(existing.begin(), existing.end(), answered) != existing.end()) {
        return unexpected(ServiceError::protocol("the workspace service returned the existing silo \"" +
                                                 platform::escape_controls(answered) + "\" as the new silo"));
    }
    return policy::apply_new_silo_policy(policy_calls(), std::move(*answer->workspace), destinations);
}

ServiceStatus RemoteAdapter::destroy_silo(std::string_view id) const {
    return policy::destroy_silo_with_policy(policy_calls(), id);
}

ServiceResult<std::string> RemoteAdapter::viewer_url(std::string_view id) const {
    return viewer_url_for(silo_status(id), [&](TunnelKind kind) { return open_tunnel(id, kind); });
}

ServiceResult<std::string> RemoteAdapter::terminal_url(std::string_view id) const {
    return terminal_url_for(silo_status(id), [&](TunnelKind kind) { return open_tunnel(id, kind); });
}

ServiceResult<std::string> RemoteAdapter::terminal_ws_url(std::string_view id) const {
    return terminal_ws_url_for(id, silo_status(id), [&](TunnelKind kind) { return open_tunnel(id, kind); });
}

ServiceResult<std::uint16_t> RemoteAdapter::open_tunnel(std::string_view id, TunnelKind kind) const {
    return remote::open_tunnel(runtime_, id, kind);
}

}  // namespace qv::remote
