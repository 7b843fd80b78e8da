#include "adapter/silo_images/pipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "adapter/records/service_error.hpp"
#include "adapter/runtime/bridge.hpp"
#include "adapter/silo_images/checksums.hpp"
#include "adapter/silo_images/images_folder.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/plain_file.hpp"

namespace qv::silo_images {

namespace fs = std::filesystem;

namespace {

class Events {
public:
    Events(const ImageRunHooks& hooks, std::string name) : hooks_(hooks), name_(std::move(name)) {}

    void phase(Phase p) { send(p, std::nullopt, std::nullopt, false, std::nullopt); }
    void bytes(std::uint64_t received, std::optional<std::uint64_t> total) {
        send(Phase::Download, received, total, false, std::nullopt);
    }
    void done() { send(Phase::Load, std::nullopt, std::nullopt, true, std::nullopt); }
    bool fail(Phase p, std::string text) {
        send(p, std::nullopt, std::nullopt, true, std::move(text));
        return false;
    }
    bool fail(Failure f) { return fail(f.phase, std::move(f.text)); }

private:
    void send(Phase p, std::optional<std::uint64_t> received, std::optional<std::uint64_t> total, bool done,
              std::optional<std::string> error) {
        if (hooks_.emit)
            hooks_.emit(ImageProgressEvent{name_, std::string(phase_name(p)), received, total, done, std::move(error)});
    }

    const ImageRunHooks& hooks_;
    std::string name_;
};

bool runtime_has(const std::vector<BridgeImage>& states, const std::string& name) {
    return std::any_of(states.begin(), states.end(), [&](const BridgeImage& b) { return b.name == name && b.present; });
}

// The SHA-256 of the rest of an open file, or nothing when it cannot be read.
std::optional<std::string> hash_file(platform::PlainFile& in) {
    Sha256 h;
    std::vector<char> buf(1 << 20);
    std::error_code ec;
    for (;;) {
        const auto n = in.read(buf.data(), buf.size(), ec);
        if (!n) return std::nullopt;
        if (*n == 0) return h.hex();
        h.update(std::string_view(buf.data(), *n));
    }
}

std::string write_failure(const fs::path& file, const std::string& why) {
    return "could not write " + platform::path_text(file) + ": " + why;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30, kMiB = std::uint64_t{1} << 20;
    if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Streams the body into the .part file and the hash, and raises the progress events. No archive
// grows past its manifest size, or past the limit when the manifest gives none; a size known
// before the first byte must fit into the folder's free space.
class ArchiveSink final : public platform::HttpSink {
public:
    ArchiveSink(platform::PlainFile& out, const fs::path& part, const ManifestFile& entry, Events& events,
                const ImageRunHooks& hooks, const ImageEnvironment& env, const fs::path& images)
        : out_(out), part_(part), entry_(entry), events_(events), hooks_(hooks), env_(env), images_(images) {}

    bool on_start(std::optional<std::uint64_t> length) override {
        total_ = length;
        if (length && entry_.size_bytes && *length != *entry_.size_bytes) {
            problem = entry_.file + " on the image host has " + std::to_string(*length) + " bytes, the manifest says " +
                      std::to_string(*entry_.size_bytes);
            return false;
        }
        if (length && !entry_.size_bytes && *length > env_.unsized_archive_limit) {
            problem = too_large_text();
            return false;
        }
        if (const auto need = entry_.size_bytes ? entry_.size_bytes : length; need && env_.free_space) {
            if (const auto free = env_.free_space(images_); free && *free < *need) {
                problem = "the images folder " + platform::path_text(images_) + " has " + std::to_string(*free) +
                          " bytes free, too few for " + entry_.file + " (" + std::to_string(*need) + " bytes)";
                return false;
            }
        }
        events_.phase(Phase::Download);
        report();
        return true;
    }

    bool on_data(std::string_view bytes) override {
        while (!bytes.empty()) {
            const std::uint64_t to_step = kProgressStepBytes - received_ % kProgressStepBytes;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), to_step));
            if (entry_.size_bytes && received_ + n > *entry_.size_bytes) {
                problem = entry_.file + " on the image host is larger than the manifest says (" +
                          std::to_string(*entry_.size_bytes) + " bytes)";
                return false;
            }
            if (!entry_.size_bytes && received_ + n > env_.unsized_archive_limit) {
                problem = too_large_text();
                return false;
            }
            const std::string_view piece = bytes.substr(0, n);
            if (std::error_code ec; !out_.write(piece, ec)) {
                problem = write_failure(part_, ec.message());
                return false;
            }
            hash.update(piece);
            received_ += n;
            bytes.remove_prefix(n);
            // Every step boundary before the end; the end itself is reported once, afterwards.
            if (received_ % kProgressStepBytes == 0 && (!total_ || received_ < *total_)) {
                report();
                send_count();
            }
        }
        report();
        return true;
    }

    // The count at the end, unless the last step boundary was the end (a body without a length).
    void finish() {
        if (sent_ != received_) send_count();
    }

    Sha256 hash;
    std::string problem;

private:
    void report() {
        if (hooks_.progress) hooks_.progress(received_, total_.value_or(entry_.size_bytes.value_or(0)));
    }
    void send_count() {
        sent_ = received_;
        events_.bytes(received_, total_);
    }
    std::string too_large_text() const {
        return entry_.file + " on the image host is larger than " + size_text(env_.unsized_archive_limit) +
               ", the limit for an archive whose size the manifest does not give";
    }

    platform::PlainFile& out_;
    const fs::path& part_;
    const ManifestFile& entry_;
    Events& events_;
    const ImageRunHooks& hooks_;
    const ImageEnvironment& env_;
    const fs::path& images_;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> sent_;
};

// Downloads the archive into `folder` through its .part file, which is made anew and owner-only
// (never through a link or another name planted there); the .part file never outlives a failure,
// and the archive's name is given only to bytes that match `sha256`.
bool download_archive(const ImageEnvironment& env, const ImageRunHooks& hooks, Events& events,
                      const std::string& base_url, const ArchivePlan& plan, const fs::path& images,
                      const ArchiveFolder& folder, const fs::path& final_path) {
    const platform::HeldFolder& dir = folder.leaf();
    const fs::path part_file = part_name(plan.entry.file);
    fs::path part = final_path;
    part += platform::utf8_path(kPartSuffix);
    std::error_code ec;
    auto out = platform::PlainFile::create_new(dir, part_file, ec);
    if (!out) return events.fail(Phase::Download, write_failure(part, ec.message()));
    auto discard = [&](std::string text) {
        out->close(ec);
        dir.remove_file(part_file);
        return events.fail(Phase::Download, std::move(text));
    };

    ArchiveSink sink(*out, part, plan.entry, events, hooks, env, images);
    const auto r = platform::http_get(base_url + plan.entry.file, env.archives, sink);
    if (!sink.problem.empty()) return discard(sink.problem);
    if (!r.ok()) return discard(transfer_failure(plan.entry.file, r));
    if (!out->close(ec)) return discard(write_failure(part, ec.message()));
    sink.finish();

    events.phase(Phase::Verify);
    const std::string got = sink.hash.hex();
    if (!same_digest(got, plan.sha256)) {
        dir.remove_file(part_file);
        return events.fail(Phase::Verify, plan.entry.file + " does not match its checksum (expected " + plan.sha256 +
                                              ", got " + got + "); the download was discarded");
    }
    if (!platform::rename_in(dir, part_file, archive_name(plan.entry.file), ec)) {
        dir.remove_file(part_file);
        return events.fail(Phase::Verify, "could not move the verified archive to " + platform::path_text(final_path) +
                                              ": " + ec.message());
    }
    return true;
}

// The archive in `folder` open for reading, when it is a plain file there with the expected bytes,
// as read through that very handle; otherwise why not, in `why`. (Not an Expected: GCC 12 at -O3
// takes the string of a moved-from Expected<PlainFile, std::string> for a freed pointer.)
std::optional<platform::PlainFile> verified_archive(const ArchiveFolder& folder, const ArchivePlan& plan,
                                                    std::error_code& refusal, std::string& why) {
    auto in = platform::PlainFile::open_existing(folder.leaf(), archive_name(plan.entry.file), refusal);
    if (!in) {
        why = not_plain_text(refusal);
        return std::nullopt;
    }
    const auto on_disk = hash_file(*in);
    if (!on_disk) {
        why = "it could not be read";
        return std::nullopt;
    }
    if (!same_digest(*on_disk, plan.sha256)) {
        why = "its bytes are not the verified ones";
        return std::nullopt;
    }
    return in;
}

// Whether the archive on disk is complete: a plain file of the folder with the expected bytes,
// then held open. Other bytes, a link or a file with another name (or that others may write) go
// (only the name), to be downloaded anew; a folder there stays, and is a failure before any
// transfer, as the verified archive could never take its name.
struct OnDisk {
    std::optional<platform::PlainFile> complete;
    std::optional<std::string> blocked;
};
OnDisk complete_on_disk(const ArchiveFolder& folder, const ArchivePlan& plan) {
    std::error_code refusal;
    std::string why;
    auto in = verified_archive(folder, plan, refusal, why);
    if (in) return OnDisk{std::move(in), std::nullopt};
    if (refusal == std::errc::is_a_directory) return OnDisk{std::nullopt, not_plain_text(refusal)};
    if (refusal != std::errc::no_such_file_or_directory) folder.leaf().remove_file(archive_name(plan.entry.file));
    return OnDisk{};
}

}  // namespace

bool run_image(const ImageEnvironment& env, const ImageRunHooks& hooks, const std::string& name) {
    Events events(hooks, name);
    const runtime::WorkspaceBridgeClient bridge(env.bridge_address());

    // An image the runtime already holds needs nothing. When the runtime cannot say, the download
    // goes ahead and the load reports the runtime's state.
    if (auto states = runtime::bridge_list_image_states(bridge); states && runtime_has(*states, name)) {
        events.done();
        return true;
    }

    auto base_url = env.base_url();
    if (!base_url) return events.fail(Phase::Download, std::move(base_url.error()));
    auto key = read_signing_key(env.signing_key());
    if (!key) return events.fail(Phase::Verify, std::move(key.error()));
    const HostAccess access{*base_url, std::move(*key), env.unix_now(), env.documents};
    auto release = fetch_release(access);
    if (!release) return events.fail(std::move(release.error()));
    if (hooks.verified) hooks.verified(*release);
    const fs::path images = env.images_dir();
    // One writer at a time in the folder, from the manifest cache to the load, so that the archive
    // renamed and loaded holds exactly the bytes that were verified.
    auto writer = FolderWriter::take(images, FolderWriter::Threads::Wait);
    if (!writer) return events.fail(Phase::Download, std::move(writer.error()));
    const platform::HeldFolder& held = writer->folder();
    // The load needs the cache no more than the archive already verified on disk does: a cache
    // that cannot be written (a full disk) is reported and the image goes on.
    if (auto cached = cache_verified_manifest(held, *release, access.key, access.now_unix); !cached)
        std::fprintf(stderr, "image download: %s\n", cached.error().c_str());
    auto plan = plan_archive(*release, name);
    if (!plan) return events.fail(std::move(plan.error()));

    const fs::path final_path = images / platform::utf8_path(plan->entry.file);
    auto folder = make_archive_folders(held, plan->entry.file);
    if (!folder) {
        fs::path part = final_path;
        part += platform::utf8_path(kPartSuffix);
        return events.fail(Phase::Download, write_failure(part, folder.error()));
    }
    // A complete archive from an earlier run is used when it still matches; otherwise it goes.
    OnDisk on_disk = complete_on_disk(*folder, *plan);
    if (on_disk.blocked)
        return events.fail(Phase::Download, write_failure(final_path, *on_disk.blocked));
    if (on_disk.complete) {
        events.phase(Phase::Verify);
    } else if (!download_archive(env, hooks, events, *base_url, *plan, images, *folder, final_path)) {
        return false;
    }

    events.phase(Phase::Load);
    // The runtime reads the archive at its name: only a plain file of the folder whose bytes, read
    // through the handle held across the call, are the verified ones is handed over. On Windows the
    // handle shares neither writing nor deleting, so nothing can change or replace the file meanwhile.
    std::string why;
    std::error_code refusal;
    std::optional<platform::PlainFile> in =
        on_disk.complete ? std::move(on_disk.complete) : verified_archive(*folder, *plan, refusal, why);
    if (!in)
        return events.fail(Phase::Load, "the verified archive " + platform::path_text(final_path) +
                                            " is not loaded: " + why);
    auto loaded = runtime::bridge_load_image(bridge, name);
    if (!loaded) return events.fail(Phase::Load, service_error_text(loaded.error()));
    if (!*loaded) return events.fail(Phase::Load, "the runtime did not load image " + name);
    if (hooks.loaded) hooks.loaded();
    events.done();
    return true;
}

}  // namespace qv::silo_images
