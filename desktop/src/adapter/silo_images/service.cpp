/*
 * Queues image downloads, works them off one at a time and builds the catalogue's status rows. A
 * request checks the key file and the image host, queues its names and, if no worker runs, starts
 * one as a job or as a plain thread; both run drain until the queue is empty. The worker records
 * the current image, its progress, failures and the verified manifest under mu_, and
 * catalog_status copies them from there and merges them with what the runtime reports. The two
 * running flags are set under the lock before a thread is asked for, so a refused start must clear
 * its flag again.
 */
#include "adapter/silo_images/service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "adapter/records/service_error.hpp"
#include "adapter/runtime/address.hpp"
#include "adapter/runtime/bridge.hpp"
#include "adapter/silo_images/catalogue.hpp"
#include "adapter/silo_images/image_host.hpp"
#include "adapter/silo_images/images_folder.hpp"
#include "adapter/silo_images/pipeline.hpp"
#include "adapter/silo_images/release.hpp"
#include "adapter/silo_images/signature.hpp"
#include "wsl/setup.hpp"

namespace qv::silo_images {

std::atomic<bool>& red_team_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The host address, key path, folder and clock are stored as functions and asked at each use,
// whereas the job table, thread starter and HTTP options are fixed here.
ImageEnvironment host_environment() {
    using namespace std::chrono_literals;
    ImageEnvironment env;
    env.base_url = image_base_url;
    env.signing_key = signing_key_path;
    env.images_dir = [] { return installer::state_root() / "images"; };
    env.bridge_address = runtime::workspace_bridge_address;
    env.unix_now = [] {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        // A clock set before 1970 gives a negative count, which would turn into a huge unsigned
        // time. Zero is also the value for which verify_checksum_signature leaves the library's
        // own time in place.
        return s.count() < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(s.count());
    };
    env.jobs = jobs::job_table();
    env.start_thread = jobs::default_thread_starter();
    env.documents = platform::HttpGetOptions{15s, 60s, 30s};
    env.archives = platform::HttpGetOptions{15s, 6h, 60s};
    return env;
}

ImageService& image_service() {
    // Never destroyed: workers and fetches may still run while the process ends.
    static ImageService* service = new ImageService(host_environment());
    return *service;
}

ImageService::ImageService(ImageEnvironment env) : env_(std::move(env)) {}

// Reads the key file afresh on each call, so a key put in place later is noticed without a
// restart. The key comes first: when both are wanting, its text is the one reported. What the key
// file contains is not examined here.
Expected<void, std::string> ImageService::check_ready() const {
    if (auto key = read_signing_key(env_.signing_key()); !key) return unexpected(std::move(key.error()));
    if (auto base = env_.base_url(); !base) return unexpected(std::move(base.error()));
    return {};
}

// A name that is being handled or already waits is skipped, and so is a repeat within `names`,
// because each push is seen by the next search. With "a" current and "b" queued, {"a", "b", "c",
// "c"} adds one "c". A name that failed earlier is in neither place and can be queued again.
bool ImageService::enqueue(const std::vector<std::string>& names) {
    std::lock_guard lock(mu_);
    for (const auto& n : names) {
        if (current_ == n || std::find(queue_.begin(), queue_.end(), n) != queue_.end()) continue;
        queue_.push_back(n);
    }
    // The running worker will take the new names: drain clears this flag only under the lock in
    // which it finds the queue empty. Setting it here, before any thread exists, keeps two
    // simultaneous callers from both starting a worker.
    if (worker_running_) return false;
    worker_running_ = true;
    return true;
}

// Only for the caller that got true from enqueue and whose start was then refused. Clearing the
// flag lets the next request try to start a worker again.
void ImageService::abandon_start() {
    // Nothing would ever take what is queued: the requests fail instead.
    std::lock_guard lock(mu_);
    worker_running_ = false;
    queue_.clear();
}

Expected<std::string, std::string> ImageService::request_download(EventSink sink, const std::vector<std::string>& names) {
    auto resolved = resolve_image_names(names);
    if (!resolved) return unexpected(std::move(resolved.error()));
    // Checked before anything is queued, so a refused request leaves the queue as it was.
    if (auto ready = check_ready(); !ready) return unexpected(std::move(ready.error()));
    std::string subject;
    // Names are joined for the job's title, as in "a, b". Images queued later are handled by the
    // same job but do not appear in it.
    for (const auto& n : *resolved) subject += (subject.empty() ? "" : ", ") + n;

    if (!enqueue(*resolved)) {
        if (auto id = env_.jobs->active_job_id(kDownloadJobKey)) return *id;
        return unexpected(std::string(kWorkerInconsistentText));
    }
    // The text in the result is the job's id on success and the reason on failure. The job keeps a
    // bare `this`, so the service has to outlive it.
    auto spawned = jobs::spawn_job(env_.jobs, std::string(kDownloadJobKey), jobs::JobKind::ImageDownload, subject, false,
                                   [this, sink = std::move(sink)](jobs::JobContext& ctx) { return run_download_job(sink, ctx); });
    if (!spawned.ok) {
        abandon_start();
        return unexpected(std::move(spawned.text));
    }
    return spawned.text;
}

Expected<void, std::string> ImageService::request_latest(EventSink sink) {
    if (auto ready = check_ready(); !ready) return unexpected(std::move(ready.error()));
    const auto latest = latest_image_names();
    const std::vector<std::string> names(latest.begin(), latest.end());
    // The worker already running takes these names and reports to the sink it was started with;
    // the sink given here is then dropped. The same holds for request_download.
    if (!enqueue(names)) return {};
    // Gives back a text only when the thread could not be had. This worker has no job, hence the
    // null job id: drain then sets no stages, and failures show through events and status rows.
    auto refused = env_.start_thread(std::string(kLatestThreadName), [this, sink = std::move(sink)] {
        try {
            drain(sink, nullptr);
        } catch (...) {
            // drain has put the state right and told the page; the thread just ends.
        }
    });
    if (refused) {
        abandon_start();
        return unexpected(std::string(kWorkerNotStartedPrefix) + *refused);
    }
    return {};
}

// The counts cover everything drained in this run, including images that other requests added
// meanwhile. One failure is enough to fail the job: two loaded and one failed gives "1 image(s)
// failed to load (2 succeeded)".
jobs::JobResult ImageService::run_download_job(const EventSink& sink, const jobs::JobContext& ctx) {
    const Tally t = drain(sink, &ctx.job_id);
    if (t.failed > 0)
        return jobs::JobResult::failure(std::to_string(t.failed) + " image(s) failed to load (" + std::to_string(t.loaded) +
                                        " succeeded); retry from the image panel");
    return jobs::JobResult::success(std::to_string(t.loaded) + " image(s) downloaded and loaded");
}

// To be run only by the worker that a true answer from enqueue allowed, since current_ and
// progress_ have room for one image. The hooks refer to `sink` and to this call's service, so they
// must not be used after it returns.
ImageService::Tally ImageService::drain(const EventSink& sink, const std::string* job_id) {
    ImageRunHooks hooks;
    hooks.emit = [&sink](const ImageProgressEvent& e) {
        if (sink) sink(kProgressEvent, serialize_image_progress_event(e));
    };
    hooks.progress = [this](std::uint64_t received, std::uint64_t total) {
        std::lock_guard lock(mu_);
        progress_ = DownloadProgress{received, total};
    };
    hooks.verified = [this](const Release& release) {
        // The copy is made before the lock is taken. Readers hold their own shared_ptr, so
        // replacing manifest_ does not disturb rows being built from the previous one.
        auto manifest = std::make_shared<const ImageManifest>(release.manifest);
        std::lock_guard lock(mu_);
        manifest_ = std::move(manifest);
    };
    hooks.loaded = [this] {
        // Only the swap that finds the flag unset sends the request. It goes on a thread of its own,
        // so that neither the image's final event nor the job's end waits for the bridge's answer,
        // which is dropped; only when no thread can be had does it hold them.
        if (red_team_requested().exchange(true)) return;
        // The address is copied into the closure because the request may still run after drain and
        // its locals are gone.
        auto send = [address = env_.bridge_address()] {
            (void)runtime::bridge_run_red_team(runtime::WorkspaceBridgeClient(address));
        };
        if (env_.start_thread(std::string(kRedTeamThreadName), send)) send();
    };

    Tally tally;
    for (;;) {
        std::string name;
        {
            std::lock_guard lock(mu_);
            // Finding the queue empty and clearing the flag must happen under one lock. Otherwise
            // a name could be queued in between, with its caller told that a worker is running,
            // and nobody would take it.
            if (queue_.empty()) {
                worker_running_ = false;
                current_.reset();
                progress_.reset();
                break;
            }
            name = std::move(queue_.front());
            queue_.pop_front();
            current_ = name;
            progress_.reset();
            // A new attempt wipes the earlier failure, so the row no longer reads "error" while
            // the image is fetched again.
            failed_.erase(name);
        }
        if (job_id) env_.jobs->set_stage(*job_id, name);
        bool loaded = false;
        try {
            // A false answer is an ordinary failure and the loop goes on with the next image; an
            // exception ends this worker.
            loaded = run_image(env_, hooks, name);
        } catch (...) {
            {
                // The state is put right before the event goes out, so a page that asks for the
                // status on receiving it already sees the failure. Names still queued stay there
                // for the worker that the next request starts.
                std::lock_guard lock(mu_);
                current_.reset();
                progress_.reset();
                failed_.insert(name);
                worker_running_ = false;
            }
            hooks.emit(ImageProgressEvent{name, "load", std::nullopt, std::nullopt, true,
                                          std::string("the image download stopped unexpectedly")});
            throw;
        }
        {
            std::lock_guard lock(mu_);
            current_.reset();
            progress_.reset();
            // Recorded under the same lock that clears current_; in between, a status call would
            // show the image as "missing".
            if (!loaded) failed_.insert(name);
        }
        ++(loaded ? tally.loaded : tally.failed);
    }
    return tally;
}

// Runs on the thread started by catalog_status. Failures go to standard error only, and the flag
// is cleared at the end on every path, so a later status call can try again.
void ImageService::fetch_manifest() {
    try {
        auto base = env_.base_url();
        auto key = read_signing_key(env_.signing_key());
        std::string problem;
        if (!base) {
            problem = base.error();
        } else if (!key) {
            problem = key.error();
        } else {
            const HostAccess access{*base, std::move(*key), env_.unix_now(), env_.documents};
            if (auto release = fetch_release(access); !release) {
                problem = release.error().text;
            } else {
                // A download that writes the folder meanwhile caches the manifest itself.
                const auto images = env_.images_dir();
                if (auto writer = FolderWriter::take(images, FolderWriter::Threads::DontWait)) {
                    // Must come before the manifest is moved out of `release` below. Caching is a
                    // bonus: if it fails or the folder is busy, the manifest is still published in
                    // memory.
                    auto cached = cache_verified_manifest(writer->folder(), *release, access.key, access.now_unix);
                    if (!cached) std::fprintf(stderr, "image_catalog_status: %s\n", cached.error().c_str());
                } else if (writer.error().rfind(kFolderBusyPrefix, 0) != 0) {
                    std::fprintf(stderr, "image_catalog_status: %s\n", writer.error().c_str());
                }
                auto manifest = std::make_shared<const ImageManifest>(std::move(release->manifest));
                std::lock_guard lock(mu_);
                manifest_ = std::move(manifest);
            }
        }
        if (!problem.empty()) std::fprintf(stderr, "image_catalog_status: the image manifest could not be fetched: %s\n", problem.c_str());
    } catch (...) {
        std::fprintf(stderr, "image_catalog_status: the image manifest fetch stopped unexpectedly\n");
    }
    std::lock_guard lock(mu_);
    manifest_fetch_running_ = false;
}

Expected<std::vector<ImageStatus>, std::string> ImageService::catalog_status() {
    // The rows come from the runtime and the catalogue; only the manifest fetch needs the image
    // host and the trusted key, and without them it is not started.
    const bool ready = check_ready().has_value();
    std::shared_ptr<const ImageManifest> manifest;
    std::optional<std::string> current;
    std::optional<DownloadProgress> progress;
    std::set<std::string> failed;
    bool start_fetch = false;
    {
        std::lock_guard lock(mu_);
        manifest = manifest_;
        current = current_;
        progress = progress_;
        failed = failed_;
        // Claims the fetch while the lock is held, so that simultaneous calls start one at most.
        // This call goes on with the copies taken above, so what the fetch brings shows up in a
        // later call.
        if (ready && !manifest_ && !manifest_fetch_running_) start_fetch = manifest_fetch_running_ = true;
    }
    if (start_fetch) {
        if (auto refused = env_.start_thread(std::string(kManifestFetchThreadName), [this] { fetch_manifest(); })) {
            std::fprintf(stderr, "image_catalog_status: the image manifest fetch could not be started: %s\n",
                         refused->c_str());
            std::lock_guard lock(mu_);
            manifest_fetch_running_ = false;
        }
    }

    auto states = runtime::bridge_list_image_states(runtime::WorkspaceBridgeClient(env_.bridge_address()));
    if (!states) return unexpected(service_error_text(states.error()));

    std::vector<ImageStatus> rows;
    // Rows follow the catalogue's order; an image known only to the runtime gets none.
    for (std::string_view catalogue_name : catalogue_names()) {
        const std::string name(catalogue_name);
        const BridgeImage* in_runtime = nullptr;
        for (const auto& s : *states) {
            if (s.name == name) {
                in_runtime = &s;
                break;
            }
        }
        // Points into the manifest, which the local shared_ptr keeps alive even if manifest_ is
        // replaced meanwhile.
        const ManifestFile* entry = manifest ? manifest_entry(*manifest, name) : nullptr;
        auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };

        ImageStatus row;
        row.name = name;
        // The runtime's image name wins over the manifest's, and the runtime's id is the last
        // resort. Empty texts count as absent.
        if (in_runtime && given(in_runtime->image)) row.image = *in_runtime->image;
        else if (entry && given(entry->image)) row.image = *entry->image;
        else if (in_runtime && given(in_runtime->id)) row.image = *in_runtime->id;
        row.size_bytes = entry && entry->size_bytes ? *entry->size_bytes : 0;
        // Presence wins over the other states: an image being fetched again while the runtime
        // still has it reads "present", yet carries the progress set below.
        if (in_runtime && in_runtime->present) row.state = "present";
        else if (current == name) row.state = "downloading";
        else if (failed.count(name)) row.state = "error";
        else row.state = "missing";
        if (current == name && progress) row.progress = progress;
        if (manifest && !manifest->image_version.empty()) row.image_version = manifest->image_version;
        if (entry) {
            row.details = entry->details;
            row.variables = entry->variables;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace qv::silo_images
