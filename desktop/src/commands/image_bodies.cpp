// Bodies of the image commands and of red_team_run, which shares the image loader's request flag:
// the image service answers, the page hears progress through the invoking window's handle.
#include "commands/host_bodies.hpp"

#include "adapter/records/console_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/runtime/address.hpp"
#include "adapter/runtime/bridge.hpp"
#include "adapter/silo_images/service.hpp"

namespace qv::commands::host {

namespace {

silo_images::EventSink sink_of(std::shared_ptr<AppHandle> app) {
    return [app = std::move(app)](std::string_view event, const std::string& payload) {
        app->emit(std::string(event), payload);
    };
}

}  // namespace

Answer silo_images_status_body() {
    auto rows = silo_images::image_service().catalog_status();
    if (!rows) return Answer::error(std::move(rows.error()));
    return Answer::json(to_json(*rows));
}

Answer silo_images_download_body(std::shared_ptr<AppHandle> app, std::vector<std::string> names) {
    auto job = silo_images::image_service().request_download(sink_of(std::move(app)), names);
    if (!job) return Answer::error(std::move(job.error()));
    return Answer::string(*job);
}

Answer silo_images_download_latest_body(std::shared_ptr<AppHandle> app) {
    auto started = silo_images::image_service().request_latest(sink_of(std::move(app)));
    if (!started) return Answer::error(std::move(started.error()));
    return Answer::null();
}

Answer start_red_team_run() {
    runtime::WorkspaceBridgeClient bridge(runtime::workspace_bridge_address());
    // Set first, whatever follows: once the operator asked for a run, the image loader's automatic
    // request is not made, even when this one fails.
    silo_images::red_team_requested().exchange(true);
    auto sent = runtime::bridge_run_red_team(bridge);
    if (!sent) return Answer::error(service_error_text(sent.error()));
    return Answer::null();
}

}  // namespace qv::commands::host
