#pragma once
// One image, start to end: skip it when the runtime has it, fetch and verify the release
// documents, stream the archive into "<file>.part" while hashing it, give it its final name only
// when it matches both its SHA256SUMS line and its manifest entry, load it with LoadImage, and
// report every step as a progress event. From the manifest cache to the end it holds the images
// folder's writer lock (images_folder.hpp); caching the verified manifest removes the part files
// that writers gone before left and the archives that only the manifest cached before named. A
// cache that cannot be written is reported on standard error and does not stop the image. Only a
// plain file of the folder (no link, no second name) counts as a complete archive or is loaded, and
// only once its bytes, read through the handle held across LoadImage, match the checksum.
//
// Events of one image: "download" when the transfer starts, byte counts at every 256 KiB and at
// its end (once, also when the end falls on a step), "verify", "load", then the final event
// (phase "load", done). A failure ends the run at once with a final event in its phase; an archive
// already complete on disk skips the download events; an image the runtime has gives the final
// event alone.
#include <cstdint>
#include <functional>
#include <string>

#include "adapter/records/console_records.hpp"
#include "adapter/silo_images/environment.hpp"
#include "adapter/silo_images/release.hpp"

namespace qv::silo_images {

inline constexpr std::uint64_t kProgressStepBytes = 256 * 1024;

struct ImageRunHooks {
    std::function<void(const ImageProgressEvent&)> emit;
    // Bytes of the archive so far, for the status rows.
    std::function<void(std::uint64_t received, std::uint64_t total)> progress;
    // A release whose documents passed every check.
    std::function<void(const Release&)> verified;
    // After each successful LoadImage.
    std::function<void()> loaded;
};

// True when the image ends loaded (or was there already).
bool run_image(const ImageEnvironment& env, const ImageRunHooks& hooks, const std::string& name);

}  // namespace qv::silo_images
