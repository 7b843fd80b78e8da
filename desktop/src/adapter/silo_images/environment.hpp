#pragma once
// Everything the image service reads from its surroundings, each asked afresh per operation so
// that a changed setting takes effect with the next one. host_environment() is the program's;
// tests build their own (a private images folder, a key of their own, a fixed time).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "adapter/jobs/job_table.hpp"
#include "adapter/records/expected.hpp"
#include "platform/system/http.hpp"

namespace qv::silo_images {

// The most bytes an archive may have when the manifest gives no size for it.
inline constexpr std::uint64_t kUnsizedArchiveLimitBytes = std::uint64_t{32} << 30;

// The bytes free for this user in a folder, or nothing when the system cannot say.
std::optional<std::uint64_t> available_space(const std::filesystem::path& dir);

struct ImageEnvironment {
    std::function<Expected<std::string, std::string>()> base_url;  // checked, ending in "/"
    std::function<std::filesystem::path()> signing_key;            // the trusted key's file
    std::function<std::filesystem::path()> images_dir;             // archives and the manifest cache
    std::function<std::string()> bridge_address;                   // the local workspace bridge
    std::function<std::uint64_t()> unix_now;                       // when keys must be valid
    std::shared_ptr<jobs::JobTable> jobs;
    jobs::ThreadStarter start_thread;
    platform::HttpGetOptions documents;  // manifest.json, SHA256SUMS, SHA256SUMS.asc
    platform::HttpGetOptions archives;
    // Checked against an archive's size before its first byte is written.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = available_space;
    std::uint64_t unsized_archive_limit = kUnsizedArchiveLimitBytes;
};

// The program's: QUARNVALE_IMAGE_BASE_URL, the key beside the executable, <state root>/images,
// the configured bridge address, the system clock, the process's job table and named threads.
ImageEnvironment host_environment();

}  // namespace qv::silo_images
