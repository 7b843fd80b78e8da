// The policy operations of the remote adapter: the local policy client's requests (method, path,
// body and input checks alike), each carried as one policy hop. No CSRF token and no operator token
// travel with them: the gateway's mutual TLS is the authorisation.
#include "adapter/remote/adapter.hpp"

#include "adapter/records/json_reader.hpp"
#include "adapter/remote/channel_client.hpp"

namespace qv::remote {

namespace {

// A well-formed JSON text without the white space between its tokens; nullopt for anything else.
std::optional<std::string> compact_json(std::string_view text) {
    if (!json_well_formed(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            out.push_back(c);
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            out.push_back(c);
            in_string = c == '"';
        }
    }
    return out;
}

std::string silo_path(std::string_view prefix, std::string_view silo_id) {
    return std::string(prefix) + std::string(silo_id);
}

}  // namespace

ServiceResult<std::string> RemoteAdapter::policy_call(std::string_view method, std::string_view path,
                                                      const std::optional<std::string>& body) const {
    PolicyHop hop{std::string(method), std::string(path), body ? compact_json(*body) : std::nullopt};
    return post_policy_hop(*client_, hop);
}

ServiceResult<std::vector<PendingRequest>> RemoteAdapter::list_network_requests() const {
    auto body = policy_call("GET", "/requests", std::nullopt);
    if (!body) return unexpected(std::move(body).error());
    auto list = read_json_document<std::vector<PendingRequest>>(*body);
    if (!list) return unexpected(ServiceError::protocol("the remote runtime returned invalid pending requests"));
    return std::move(*list);
}

ServiceResult<std::vector<AuditEvent>> RemoteAdapter::list_network_audit(std::optional<std::string> silo_id) const {
    auto body = policy_call("GET", "/audit", std::nullopt);
    if (!body) return unexpected(std::move(body).error());
    auto list = read_json_document<std::vector<AuditEvent>>(*body);
    if (!list) return unexpected(ServiceError::protocol("the remote runtime returned invalid audit history"));
    if (silo_id) return audit_events_for_silo(std::move(*list), *silo_id);
    return std::move(*list);
}

ServiceResult<PendingRequest> RemoteAdapter::decide_request(std::string_view request_id,
                                                            const policy::ApprovalDecision& decision) const {
    if (auto ok = policy::check_approval_request(request_id, decision); !ok) return unexpected(ok.error());
    auto body = policy_call("POST", silo_path("/requests/", request_id), policy::approval_decision_body(decision));
    if (!body) return unexpected(std::move(body).error());
    auto record = read_json_document<PendingRequest>(*body);
    // The decision may already be in force when its answer cannot be read.
    if (!record) return unexpected(ServiceError::protocol("the remote runtime returned an invalid decision response"));
    return std::move(*record);
}

ServiceStatus RemoteAdapter::clear_workspace_default(std::string_view silo_id) const {
    if (auto ok = check_silo_id(silo_id); !ok) return ok;
    auto body = policy_call("DELETE", silo_path("/workspace-defaults/", silo_id), std::nullopt);
    if (!body) return unexpected(std::move(body).error());
    return {};
}

ServiceResult<std::uint64_t> RemoteAdapter::deny_silo_pendings(std::string_view silo_id) const {
    return policy::deny_pending_requests_of(policy_calls(), silo_id);
}

ServiceResult<std::uint64_t> RemoteAdapter::clear_silo_requests(std::string_view silo_id) const {
    if (auto ok = check_silo_id(silo_id); !ok) return unexpected(ok.error());
    return deny_silo_pendings(silo_id);
}

std::uint64_t RemoteAdapter::heal_orphan_pendings() const {
    // Only an answer that carries the list says which silos exist: one without it would make
    // every pending request an orphan.
    runtime::WireRequest status;
    status.method = "Status";
    auto answer = workspace_call(status);
    if (!answer || !answer->workspaces) return 0;
    return policy::deny_orphan_requests(policy_calls(), *answer->workspaces);
}

policy::SiloPolicyCalls RemoteAdapter::policy_calls() const {
    // A status of its own: the answer bodies of these requests are not read.
    auto sent = [](const ServiceResult<std::string>& answer) -> ServiceStatus {
        if (!answer) return unexpected(answer.error());
        return {};
    };
    policy::SiloPolicyCalls calls;
    calls.set_default = [this, sent](std::string_view id, bool pending) -> ServiceStatus {
        // The runtime chose the id of a silo created without one: it must pass the rule before it
        // names the silo in a path.
        if (auto ok = check_silo_id(id); !ok) return ok;
        return sent(policy_call("POST", silo_path("/workspace-defaults/", id), policy::workspace_default_body(pending)));
    };
    calls.set_allowlist = [this, sent](std::string_view id, const std::vector<std::string>& destinations) -> ServiceStatus {
        auto body = policy::workspace_allowlist_body(destinations);
        if (!body) return unexpected(std::move(body).error());
        return sent(policy_call("POST", silo_path("/workspace-allowlists/", id), *body));
    };
    calls.clear_default = [this](std::string_view id) { return clear_workspace_default(id); };
    calls.clear_allowlist = [this, sent](std::string_view id) {
        return sent(policy_call("DELETE", silo_path("/workspace-allowlists/", id), std::nullopt));
    };
    calls.list_pending = [this] { return list_network_requests(); };
    calls.deny = [this](const std::string& request_id) -> ServiceStatus {
        auto decided = decide_request(request_id, policy::Deny{});
        if (!decided) return unexpected(std::move(decided).error());
        return {};
    };
    calls.destroy_workspace = [this](std::string_view id) { return destroy_workspace(id); };
    calls.rollback_clears_allowlist = true;
    return calls;
}

}  // namespace qv::remote
