#include "adapter/remote/adapter.hpp"

namespace qv::remote {

namespace {
ServiceError no_backend() { return ServiceError::unsupported_operation(std::string(kRemoteBackendOperation)); }
}  // namespace

ServiceResult<RemoteAdapter> RemoteAdapter::create(const StoredRuntime& runtime) {
    auto client = build_channel_client(runtime);
    if (!client) return unexpected(std::move(client).error());
    return RemoteAdapter(runtime, std::move(*client));
}

ServiceResult<runtime::WireResponse> RemoteAdapter::workspace_call(const runtime::WireRequest& request) const {
    const std::string envelope = runtime::write_wire_request(request);
    if (envelope.size() > kMaxWorkspaceEnvelopeBytes) {
        return unexpected(ServiceError::invalid_input("the workspace envelope exceeds the request size limit"));
    }
    auto body = post_gateway_json(client_, "/v1/workspace", envelope);
    if (!body) return unexpected(std::move(body).error());
    auto answer = runtime::read_wire_response(*body);
    if (!answer) return unexpected(ServiceError::protocol("the remote runtime returned an invalid workspace response"));
    if (!answer->ok) {
        return unexpected(ServiceError::service_rejected(answer->error.value_or("the workspace service rejected the request")));
    }
    return std::move(*answer);
}

ServiceStatus RemoteAdapter::probe() const {
    runtime::WireRequest status;
    status.method = "Status";
    auto answer = workspace_call(status);
    if (!answer) return unexpected(std::move(answer).error());
    return {};
}

ServiceResult<Silo> RemoteAdapter::stop_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<Silo> RemoteAdapter::start_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<Silo> RemoteAdapter::recover_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<Silo> RemoteAdapter::restart_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<Silo> RemoteAdapter::create_silo(CreateSiloSpec, const std::vector<std::string>&) const {
    return unexpected(no_backend());
}
ServiceStatus RemoteAdapter::destroy_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<std::uint64_t> RemoteAdapter::deny_silo_pendings(std::string_view) const {
    return unexpected(no_backend());
}
ServiceResult<std::vector<AuditEvent>> RemoteAdapter::list_network_audit(std::optional<std::string>) const {
    return unexpected(no_backend());
}
ServiceResult<std::string> RemoteAdapter::terminal_url(std::string_view) const { return unexpected(no_backend()); }

}  // namespace qv::remote
