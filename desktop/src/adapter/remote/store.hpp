// The paired-runtime store, reading side: where "remote-runtimes.json" lies, what it holds, the
// active runtime target and the look-up of one paired runtime. Every call reads the file afresh.
//
//   auto path = qv::remote::remote_runtimes_path();
//   auto target = qv::remote::active_runtime_target(path);     // "local" without a file
//   auto runtime = qv::remote::find_runtime(path, "0a1b2c3d4e5f");
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"

namespace qv::remote {

// QUARNVALE_REMOTE_RUNTIMES_FILE when set and not blank, else
// <application data>/com.torvelin42.quarnvale/remote-runtimes.json.
std::filesystem::path remote_runtimes_path();

// The whole store; a missing file is an empty store with the target "local".
ServiceResult<FileShape> load_runtime_store(const std::filesystem::path& path);

// The active target text exactly as stored.
ServiceResult<std::string> active_runtime_target(const std::filesystem::path& path);

// The first stored runtime whose id equals `id` byte for byte.
ServiceResult<StoredRuntime> find_runtime(const std::filesystem::path& path, std::string_view id);

// 1 to 64 hexadecimal digits of either case.
bool is_runtime_id(std::string_view id);

// The kind name of an I/O error as the store's messages show it, e.g. "NotFound".
std::string io_error_kind_name(std::error_code ec);

}  // namespace qv::remote
