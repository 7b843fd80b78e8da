// Bodies of the image commands and of red_team_run for a build without the image subsystem (the
// Windows test build, which has no libcurl or OpenPGP library): the image commands say so, and a
// red-team run is sent as asked, since no image loader could ask for one.
#include "commands/host_bodies.hpp"

#include "adapter/records/service_error.hpp"
#include "adapter/runtime/address.hpp"
#include "adapter/runtime/bridge.hpp"

namespace qv::commands::host {

namespace {
constexpr const char* kAbsent = "silo images are not part of this build";
}

Answer silo_images_status_body() { return Answer::error(kAbsent); }
Answer silo_images_download_body(std::shared_ptr<AppHandle>, std::vector<std::string>) { return Answer::error(kAbsent); }
Answer silo_images_download_latest_body(std::shared_ptr<AppHandle>) { return Answer::error(kAbsent); }

Answer start_red_team_run() {
    runtime::WorkspaceBridgeClient bridge(runtime::workspace_bridge_address());
    auto sent = runtime::bridge_run_red_team(bridge);
    if (!sent) return Answer::error(service_error_text(sent.error()));
    return Answer::null();
}

}  // namespace qv::commands::host
