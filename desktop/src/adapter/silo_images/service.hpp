#pragma once
// The image service behind silo_images_status, silo_images_download and
// silo_images_download_latest: the catalogue's status rows, the download queue with its single
// worker (an "image-download" job, or the detached thread that fetches the latest images), the
// manifest fetch that fills the status rows, and the red-team request after the first load (sent
// on a thread of its own).
//
//   auto& images = qv::silo_images::image_service();
//   auto job = images.request_download(sink, {"pi"});   // the job's id, or the active job's
//   auto rows = images.catalog_status();                // one ImageStatus per catalogue image
//
// Its state (queue, current image, failures, verified manifest) sits behind one lock that is held
// only for in-memory updates, never across I/O or the start of a thread.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/jobs/job_table.hpp"
#include "adapter/records/console_records.hpp"
#include "adapter/records/expected.hpp"
#include "adapter/records/manifest_records.hpp"
#include "adapter/silo_images/environment.hpp"

namespace qv::silo_images {

inline constexpr std::string_view kProgressEvent = "silo-image-progress";
inline constexpr std::string_view kDownloadJobKey = "image-download";
inline constexpr std::string_view kLatestThreadName = "quarnvale-image-download-latest";
inline constexpr std::string_view kManifestFetchThreadName = "quarnvale-image-manifest-fetch";
inline constexpr std::string_view kRedTeamThreadName = "quarnvale-red-team-request";
inline constexpr std::string_view kWorkerInconsistentText = "the image download worker state is inconsistent";
inline constexpr std::string_view kWorkerNotStartedPrefix = "the image download worker could not be started: ";

// Set, by atomic swaps to true only, once a red-team run has been asked for in this process: by
// the operator's red_team_run, or by the first successful image load, which alone sends one.
std::atomic<bool>& red_team_requested();

// Hands one event to the page: the event's name and its JSON payload. Callable from any thread.
using EventSink = std::function<void(std::string_view event, const std::string& payload)>;

class ImageService {
public:
    explicit ImageService(ImageEnvironment env);
    ImageService(const ImageService&) = delete;
    ImageService& operator=(const ImageService&) = delete;

    // Queues the names ("*" for the whole catalogue) and starts the download job unless a worker
    // runs; answers the job's id (the active job's when a worker runs) or a failure text.
    Expected<std::string, std::string> request_download(EventSink sink, const std::vector<std::string>& names);
    // Queues the latest images and starts the worker thread unless a worker runs.
    Expected<void, std::string> request_latest(EventSink sink);
    // One row per catalogue image, also without an image host or trusted key; starts the manifest
    // fetch while no verified manifest is known and both are there.
    Expected<std::vector<ImageStatus>, std::string> catalog_status();

    // The imageDownload job's body.
    jobs::JobResult run_download_job(const EventSink& sink, const jobs::JobContext& ctx);

private:
    struct Tally {
        int loaded = 0;
        int failed = 0;
    };
    // The checks every request makes before it queues anything.
    Expected<void, std::string> check_ready() const;
    // Adds the names not queued yet; true when the caller is to start the worker.
    bool enqueue(const std::vector<std::string>& names);
    // A worker that could not be started: nothing would take what is queued.
    void abandon_start();
    // Handles queued images until none is left; `job_id` gets each image's name as its stage.
    Tally drain(const EventSink& sink, const std::string* job_id);
    void fetch_manifest();

    ImageEnvironment env_;
    mutable std::mutex mu_;
    std::deque<std::string> queue_;
    bool worker_running_ = false;
    std::optional<std::string> current_;
    std::optional<DownloadProgress> progress_;
    std::set<std::string> failed_;
    std::shared_ptr<const ImageManifest> manifest_;
    bool manifest_fetch_running_ = false;
};

// The process's service on the program's environment, made on first use and never destroyed.
ImageService& image_service();

}  // namespace qv::silo_images
