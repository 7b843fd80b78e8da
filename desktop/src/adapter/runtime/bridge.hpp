#pragma once
// Workspace bridge client: one loopback TCP connection per call, one compact JSON request
// line out, one JSON answer back until the service closes the connection.
//
//   qv::runtime::WorkspaceBridgeClient bridge(qv::runtime::workspace_bridge_address());
//   auto silo = qv::runtime::bridge_start_workspace(bridge, "alpha");
//
// WireRequest / WireResponse and their writer and reader are also what a remote gateway is
// sent and answers, unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/console_records.hpp"
#include "adapter/records/image_records.hpp"
#include "adapter/records/json_record.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"
#include "adapter/records/string_map.hpp"
#include "platform/system/clock.hpp"

namespace qv::runtime {

inline constexpr std::size_t kMaxBridgeRequestBytes = 131072;
inline constexpr std::size_t kMaxBridgeAnswerBytes = 262144;
inline constexpr std::chrono::seconds kBridgeConnectTimeout{5};
inline constexpr std::chrono::seconds kBridgeReadTimeout{120};
inline constexpr std::chrono::seconds kBridgeWriteTimeout{5};
inline constexpr std::chrono::milliseconds kBridgeProbeTimeout{1500};

inline constexpr std::string_view kBridgeUnavailableText =
    "workspace bridge is unavailable (is the WSL2 Quarnvale runtime running?)";

struct WireRequest {
    std::string method;
    std::optional<std::string> workspace_id;
    std::optional<std::string> egress_policy;
    std::optional<std::string> image_id;
    std::optional<std::string> image_name;
    StringMap variables;
    StringMap secrets;
    std::vector<std::string> clear_secrets;
};

struct WireResponse {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<Silo> workspace;
    std::optional<std::vector<Silo>> workspaces;
    std::optional<std::vector<Image>> images;
    std::optional<std::vector<BridgeImage>> image_states;
    std::optional<bool> loaded;
    std::optional<RedTeamStatus> red_team;
};

// Compact JSON, keys in declared order, unset fields and empty collections left out.
std::string write_wire_request(const WireRequest& request);
Expected<WireResponse, ReadError> read_wire_response(std::string_view text);

struct CreateWorkspaceRequest {
    std::string workspace_id;  // empty: the runtime picks one
    std::string egress_policy;
    std::string image_id;
    StringMap variables;
    StringMap secrets;
};

class WorkspaceBridgeClient {
public:
    explicit WorkspaceBridgeClient(std::string address) : address_(std::move(address)) {}
    const std::string& address() const noexcept { return address_; }

private:
    std::string address_;
};

// The answer of an accepted call (ok true), or the call's error.
ServiceResult<WireResponse> bridge_exchange(const WorkspaceBridgeClient& client, const WireRequest& request);
// The same for the service's whole answer, as read to the end of the stream.
ServiceResult<WireResponse> read_bridge_answer(std::string_view answer);

ServiceResult<std::vector<Silo>> bridge_list_workspaces(const WorkspaceBridgeClient& client);
ServiceResult<Silo> bridge_workspace_status(const WorkspaceBridgeClient& client, std::string_view silo_id);
ServiceResult<Silo> bridge_start_workspace(const WorkspaceBridgeClient& client, std::string_view silo_id);
ServiceResult<Silo> bridge_stop_workspace(const WorkspaceBridgeClient& client, std::string_view silo_id);
ServiceResult<Silo> bridge_recover_workspace(const WorkspaceBridgeClient& client, std::string_view silo_id);
ServiceStatus bridge_destroy_workspace(const WorkspaceBridgeClient& client, std::string_view silo_id);
ServiceResult<Silo> bridge_create_workspace(const WorkspaceBridgeClient& client, CreateWorkspaceRequest request);
ServiceResult<Silo> bridge_replace_secret(const WorkspaceBridgeClient& client, std::string_view silo_id,
                                          std::string_view name, std::string_view value);
ServiceResult<Silo> bridge_clear_secret(const WorkspaceBridgeClient& client, std::string_view silo_id,
                                        std::string_view name);
ServiceResult<std::vector<Image>> bridge_list_images(const WorkspaceBridgeClient& client);
ServiceResult<std::vector<BridgeImage>> bridge_list_image_states(const WorkspaceBridgeClient& client);
ServiceResult<bool> bridge_load_image(const WorkspaceBridgeClient& client, std::string_view image_name);
ServiceStatus bridge_run_red_team(const WorkspaceBridgeClient& client);
ServiceResult<RedTeamStatus> bridge_red_team_status(const WorkspaceBridgeClient& client);

// Whether something accepts TCP connections on the first resolved address within 1.5 s.
bool bridge_reachable(const WorkspaceBridgeClient& client);
inline bool bridge_reachable(std::string_view address) { return bridge_reachable(WorkspaceBridgeClient(std::string(address))); }

inline constexpr std::string_view kImageNameMessage = "image name must be a lowercase identifier";
ServiceStatus check_image_name(std::string_view name);

}  // namespace qv::runtime

namespace qv {
QV_DECLARE_JSON_CODEC(runtime::WireResponse);
}
