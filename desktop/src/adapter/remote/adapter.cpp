#include "adapter/remote/adapter.hpp"

#include "adapter/remote/channel_client.hpp"

namespace qv::remote {

ServiceResult<RemoteAdapter> RemoteAdapter::create(const StoredRuntime& runtime) {
    auto client = build_channel_client(runtime);
    if (!client) return unexpected(std::move(client).error());
    return RemoteAdapter(runtime, std::make_shared<const ChannelClient>(std::move(*client)));
}

ServiceResult<runtime::WireResponse> RemoteAdapter::workspace_call(const runtime::WireRequest& request) const {
    const std::string envelope = runtime::write_wire_request(request);
    if (envelope.size() > kMaxWorkspaceEnvelopeBytes) {
        return unexpected(ServiceError::invalid_input("the workspace envelope exceeds the request size limit"));
    }
    auto body = post_gateway_json(*client_, "/v1/workspace", envelope);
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

}  // namespace qv::remote
