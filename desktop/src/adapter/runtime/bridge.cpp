/*
 * Talks to the workspace bridge, one TCP connection for each exchange: a request becomes one line
 * of JSON, the answer is read up to the end of the stream and then decoded. The operations check
 * their input where they have a rule for it, fill a WireRequest, pass it to bridge_exchange and
 * take the one part of the answer they need. The error kind tells where it failed: unavailable for
 * the transport, protocol for an answer that is malformed or lacks a needed part, rejected for a
 * refusal by the service itself.
 */
#include "adapter/runtime/bridge.hpp"

#include "adapter/records/input_rules.hpp"
#include "platform/system/net.hpp"
#include "platform/system/text.hpp"

namespace qv {

namespace {
using runtime::WireResponse;
// Only "ok" is required. The other fields may be missing, and each operation decides what a
// missing one means for it.
inline constexpr FieldDef<WireResponse> kWireResponseFields[] = {
    field<&WireResponse::ok>("ok", FieldUse::Required),
    field<&WireResponse::error>("error"),
    field<&WireResponse::workspace>("workspace"),
    field<&WireResponse::workspaces>("workspaces"),
    field<&WireResponse::images>("images"),
    field<&WireResponse::image_states>("image_states"),
    field<&WireResponse::loaded>("loaded"),
    field<&WireResponse::red_team>("red_team"),
};
// The second text states the number of fields, so it has to change together with the table above.
inline constexpr RecordDef<WireResponse> kWireResponseRecord{"struct WireResponse",
                                                             "struct WireResponse with 8 elements", kWireResponseFields};
}  // namespace

bool JsonCodec<WireResponse>::read(JsonReader& r, WireResponse& v) { return read_record(r, v, kWireResponseRecord); }
void JsonCodec<WireResponse>::write(JsonWriter& w, const WireResponse& v) { write_record(w, v, kWireResponseRecord); }

}  // namespace qv

namespace qv::runtime {

// Absent optionals and empty collections leave their key out altogether, so a request carries only
// what its operation set. "Status" relies on this: with no workspace_id key it asks for the list,
// with one for a single silo.
std::string write_wire_request(const WireRequest& q) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("method");
    w.string(q.method);
    // An optional that is set but empty is still written, as "".
    auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
        if (!v) return;
        w.key(key);
        w.string(*v);
    };
    opt("workspace_id", q.workspace_id);
    opt("egress_policy", q.egress_policy);
    opt("image_id", q.image_id);
    opt("image_name", q.image_name);
    auto map = [&](std::string_view key, const StringMap& m) {
        if (m.empty()) return;
        w.key(key);
        json_write(w, m);
    };
    map("variables", q.variables);
    map("secrets", q.secrets);
    if (!q.clear_secrets.empty()) {
        w.key("clear_secrets");
        json_write(w, q.clear_secrets);
    }
    w.end_object();
    return out;
}

Expected<WireResponse, ReadError> read_wire_response(std::string_view text) {
    return read_json_document<WireResponse>(text);
}

// At most 64 bytes of lowercase ASCII letters, digits and '-', with no '-' at either end: "web-1"
// passes, "-web" and "Web" do not. The empty test comes first because front() and back() need at
// least one character.
ServiceStatus check_image_name(std::string_view name) {
    bool ok = !name.empty() && name.size() <= 64 && name.front() != '-' && name.back() != '-';
    for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    if (!ok) return unexpected(ServiceError::invalid_input(std::string(kImageNameMessage)));
    return {};
}

// The steps run in a fixed order that decides which error wins: the connection is made before the
// request is built and measured, so with no bridge listening even an oversized request is reported
// as unavailable.
ServiceResult<WireResponse> bridge_exchange(const WorkspaceBridgeClient& client, const WireRequest& request) {
    auto unavailable = [](std::string_view text) { return unexpected(ServiceError::service_unavailable(std::string(text))); };
    auto addrs = platform::resolve_host_port(client.address());
    if (addrs.empty()) return unavailable(kBridgeUnavailableText);
    // Only the first resolved address is tried; there is no fallback to the others.
    auto stream = platform::TcpStream::connect(addrs.front(), kBridgeConnectTimeout);
    if (!stream) return unavailable(kBridgeUnavailableText);
    // Both limits are set before the first write, so that a silent peer cannot hold the caller in
    // a read or write without bound. Failing to set them gives up the exchange.
    if (!stream->set_read_timeout(kBridgeReadTimeout) || !stream->set_write_timeout(kBridgeWriteTimeout))
        return unavailable("workspace bridge timed out");
    std::string line = write_wire_request(request);
    // Measured before the newline is added, so a request of exactly kMaxBridgeRequestBytes is
    // still sent, as one byte more.
    if (line.size() > kMaxBridgeRequestBytes)
        return unexpected(ServiceError::invalid_input("request exceeds the workspace service size limit"));
    // The newline ends the request; the sending side is not shut down to mark its end.
    line.push_back('\n');
    if (!stream->write_all(line)) return unavailable("workspace bridge write failed");
    std::string answer;
    // The answer has no length or terminator that is looked for here: it is complete when the
    // stream ends, and kMaxBridgeAnswerBytes bounds the read.
    bool read_ok = stream->read_to_end(answer, kMaxBridgeAnswerBytes);
    stream->close();
    if (!read_ok) return unavailable("workspace bridge read failed");
    return read_bridge_answer(answer);
}

// Checks go from the bytes to the meaning: valid UTF-8, then a readable record, then the service's
// own verdict. Bytes that are not UTF-8 count as a failed read and not as a protocol error.
ServiceResult<WireResponse> read_bridge_answer(std::string_view answer) {
    if (!platform::is_valid_utf8(answer))
        return unexpected(ServiceError::service_unavailable("workspace bridge read failed"));
    auto response = read_wire_response(answer);
    if (!response) return unexpected(ServiceError::protocol("workspace service returned an invalid response"));
    // The service's own error text is passed on when there is one. {"ok":false} alone gives the
    // general text instead.
    if (!response->ok)
        return unexpected(ServiceError::service_rejected(response->error.value_or("workspace service rejected the request")));
    return std::move(*response);
}

namespace {

WireRequest with_method(std::string method) {
    WireRequest q;
    q.method = std::move(method);
    return q;
}

// The silo ID is checked before anything is sent. An accepted answer without a workspace is a
// protocol error, because the caller is promised a record.
ServiceResult<Silo> silo_call(const WorkspaceBridgeClient& client, const char* method, std::string_view silo_id) {
    if (auto ok = check_silo_id(silo_id); !ok) return unexpected(ok.error());
    WireRequest q = with_method(method);
    q.workspace_id = std::string(silo_id);
    auto r = bridge_exchange(client, q);
    if (!r) return unexpected(std::move(r).error());
    if (!r->workspace) return unexpected(ServiceError::protocol("workspace service did not return the silo"));
    return std::move(*r->workspace);
}

// `member` selects which list of the answer to return, and T follows from it. The request carries
// the method alone.
template <class T>
ServiceResult<std::vector<T>> list_call(const WorkspaceBridgeClient& client, const char* method,
                                        std::optional<std::vector<T>> WireResponse::*member) {
    auto r = bridge_exchange(client, with_method(method));
    if (!r) return unexpected(std::move(r).error());
    auto& list = (*r).*member;
    // A missing list means an empty one here, unlike the missing silo in silo_call, which is an
    // error.
    if (!list) return std::vector<T>{};
    return std::move(*list);
}

}  // namespace

ServiceResult<std::vector<Silo>> bridge_list_workspaces(const WorkspaceBridgeClient& client) {
    return list_call(client, "Status", &WireResponse::workspaces);
}
ServiceResult<Silo> bridge_workspace_status(const WorkspaceBridgeClient& client, std::string_view id) {
    return silo_call(client, "Status", id);
}
ServiceResult<Silo> bridge_start_workspace(const WorkspaceBridgeClient& client, std::string_view id) {
    return silo_call(client, "StartWorkspace", id);
}
ServiceResult<Silo> bridge_stop_workspace(const WorkspaceBridgeClient& client, std::string_view id) {
    return silo_call(client, "StopWorkspace", id);
}
ServiceResult<Silo> bridge_recover_workspace(const WorkspaceBridgeClient& client, std::string_view id) {
    return silo_call(client, "RecoverWorkspace", id);
}

// Success rests on the "ok" flag alone; a workspace in the answer is ignored.
ServiceStatus bridge_destroy_workspace(const WorkspaceBridgeClient& client, std::string_view silo_id) {
    if (auto ok = check_silo_id(silo_id); !ok) return ok;
    WireRequest q = with_method("DestroyWorkspace");
    q.workspace_id = std::string(silo_id);
    auto r = bridge_exchange(client, q);
    if (!r) return unexpected(std::move(r).error());
    return {};
}

ServiceResult<Silo> bridge_create_workspace(const WorkspaceBridgeClient& client, CreateWorkspaceRequest request) {
    WireRequest q = with_method("CreateWorkspace");
    // An empty ID is left out of the request instead of being sent as "".
    if (!request.workspace_id.empty()) q.workspace_id = std::move(request.workspace_id);
    q.egress_policy = std::move(request.egress_policy);
    q.image_id = std::move(request.image_id);
    q.variables = std::move(request.variables);
    q.secrets = std::move(request.secrets);
    auto r = bridge_exchange(client, q);
    if (!r) return unexpected(std::move(r).error());
    if (!r->workspace) return unexpected(ServiceError::protocol("workspace service did not return the new silo"));
    return std::move(*r->workspace);
}

// Sends the same method as bridge_clear_secret; what differs is the field filled, `secrets` here
// and `clear_secrets` there. ID, name and value are checked before connecting.
ServiceResult<Silo> bridge_replace_secret(const WorkspaceBridgeClient& client, std::string_view silo_id,
                                          std::string_view name, std::string_view value) {
    if (auto ok = check_silo_id(silo_id); !ok) return unexpected(ok.error());
    if (auto ok = check_secret(name, value); !ok) return unexpected(ok.error());
    WireRequest q = with_method("UpdateWorkspaceSecrets");
    q.workspace_id = std::string(silo_id);
    q.secrets.emplace(std::string(name), std::string(value));
    auto r = bridge_exchange(client, q);
    if (!r) return unexpected(std::move(r).error());
    if (!r->workspace) return unexpected(ServiceError::protocol("workspace service did not return the silo"));
    return std::move(*r->workspace);
}

ServiceResult<Silo> bridge_clear_secret(const WorkspaceBridgeClient& client, std::string_view silo_id,
                                        std::string_view name) {
    if (auto ok = check_silo_id(silo_id); !ok) return unexpected(ok.error());
    // There is no value to check when clearing, so the name rule is applied by itself.
    if (auto ok = check_config_name(name); !ok) return unexpected(ok.error());
    WireRequest q = with_method("UpdateWorkspaceSecrets");
    q.workspace_id = std::string(silo_id);
    q.clear_secrets.emplace_back(name);
    auto r = bridge_exchange(client, q);
    if (!r) return unexpected(std::move(r).error());
    if (!r->workspace) return unexpected(ServiceError::protocol("workspace service did not return the silo"));
    return std::move(*r->workspace);
}

ServiceResult<std::vector<Image>> bridge_list_images(const WorkspaceBridgeClient& client) {
    return list_call(client, "ListImages", &WireResponse::images);
}

ServiceResult<std::vector<BridgeImage>> bridge_list_image_states(const WorkspaceBridgeClient& client) {
    return list_call(client, "ListImageStates", &WireResponse::image_states);
}

ServiceResult<bool> bridge_load_image(const WorkspaceBridgeClient& client, std::string_view image_name) {
    if (auto ok = check_image_name(image_name); !ok) return unexpected(ok.error());
    WireRequest q = with_method("LoadImage");
    q.image_name = std::string(image_name);
    auto r = bridge_exchange(client, q);
    if (!r) return unexpected(std::move(r).error());
    // An accepted answer that does not mention "loaded" counts as loaded; only an explicit false
    // returns false.
    return r->loaded.value_or(true);
}

// Returns no gate result, only whether the service accepted the request; bridge_red_team_status
// fetches the state.
ServiceStatus bridge_run_red_team(const WorkspaceBridgeClient& client) {
    auto r = bridge_exchange(client, with_method("RunRedTeam"));
    if (!r) return unexpected(std::move(r).error());
    return {};
}

ServiceResult<RedTeamStatus> bridge_red_team_status(const WorkspaceBridgeClient& client) {
    auto r = bridge_exchange(client, with_method("RedTeamStatus"));
    if (!r) return unexpected(std::move(r).error());
    if (!r->red_team)
        return unexpected(ServiceError::protocol("workspace service did not return the red-team gate state"));
    return std::move(*r->red_team);
}

// Connects to the first address and sends nothing, so true means that something accepts
// connections there, not that it answers requests. The stream is a temporary, gone when the
// function returns.
bool bridge_reachable(const WorkspaceBridgeClient& client) {
    auto addrs = platform::resolve_host_port(client.address());
    if (addrs.empty()) return false;
    return platform::TcpStream::connect(addrs.front(), kBridgeProbeTimeout).has_value();
}

}  // namespace qv::runtime
