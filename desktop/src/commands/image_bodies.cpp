// Bodies of the image commands: the image service answers, the page hears progress through the
// invoking window's handle.
#include "commands/host_bodies.hpp"

#include "adapter/records/console_records.hpp"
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

}  // namespace qv::commands::host
