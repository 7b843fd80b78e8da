#pragma once
// Everything the image service reads from its surroundings, each asked afresh per operation so
// that a changed setting takes effect with the next one. host_environment() is the program's;
// tests build their own (a private images folder, a key of their own, a fixed time).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "adapter/jobs/job_table.hpp"
#include "adapter/records/expected.hpp"
#include "platform/system/http.hpp"

namespace qv::silo_images {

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
};

// The program's: QUARNVALE_IMAGE_BASE_URL, the key beside the executable, <state root>/images,
// the configured bridge address, the system clock, the process's job table and named threads.
ImageEnvironment host_environment();

}  // namespace qv::silo_images
