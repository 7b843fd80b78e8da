#include "adapter/remote/store.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/system/env.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/text.hpp"

namespace qv::remote {

namespace {

constexpr std::string_view kIdRule = "runtime id must be a short lowercase hex token";

bool is_pem_private_key(std::string_view text) {
    return text.rfind("-----BEGIN ", 0) == 0 && text.find("PRIVATE KEY-----") != std::string_view::npos;
}

// Device keys are kept protected in the file; a plain PEM block (a store written without protection)
// is taken as it is. The protected form is read by the per-user data protection layer, which the
// store's writing side brings; until then only plain keys load.
bool unprotect_device_key(std::string& stored) { return is_pem_private_key(stored); }

}  // namespace

std::string io_error_kind_name(std::error_code ec) {
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return "Other";
    switch (static_cast<std::errc>(ec.value())) {
        case std::errc::no_such_file_or_directory: return "NotFound";
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted: return "PermissionDenied";
        case std::errc::file_exists: return "AlreadyExists";
        case std::errc::is_a_directory: return "IsADirectory";
        case std::errc::not_a_directory: return "NotADirectory";
        case std::errc::no_space_on_device: return "StorageFull";
        case std::errc::read_only_file_system: return "ReadOnlyFilesystem";
        case std::errc::interrupted: return "Interrupted";
        case std::errc::invalid_argument: return "InvalidInput";
        case std::errc::timed_out: return "TimedOut";
        case std::errc::resource_unavailable_try_again: return "WouldBlock";
        case std::errc::filename_too_long: return "InvalidFilename";
        case std::errc::too_many_files_open: return "Uncategorized";
        default: return "Other";
    }
}

std::filesystem::path remote_runtimes_path() {
    if (auto v = platform::env_var("QUARNVALE_REMOTE_RUNTIMES_FILE"); v && !platform::trim_unicode(*v).empty()) {
        return platform::utf8_path(*v);
    }
    return platform::user_app_data_dir() / "com.torvelin42.quarnvale" / "remote-runtimes.json";
}

ServiceResult<FileShape> load_runtime_store(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return FileShape{};

    auto fail_read = [](int err) {
        return unexpected(ServiceError::service_unavailable(
            "the paired-runtime store could not be read (" +
            io_error_kind_name(std::error_code(err, std::generic_category())) + ")"));
    };
    std::string text;
    if (std::error_code read = platform::read_whole_file(path, text)) return fail_read(read.value());
    auto shape = read_json_document<FileShape>(text);
    if (!shape) return unexpected(ServiceError::protocol("the paired-runtime store is corrupt"));
    for (auto& rt : shape->runtimes) {
        if (!unprotect_device_key(rt.device_key_pem)) {
            return unexpected(ServiceError::protocol("the paired-runtime store is corrupt"));
        }
    }
    return std::move(*shape);
}

ServiceResult<std::string> active_runtime_target(const std::filesystem::path& path) {
    auto shape = load_runtime_store(path);
    if (!shape) return unexpected(std::move(shape).error());
    return std::move(shape->active);
}

bool is_runtime_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

ServiceResult<StoredRuntime> find_runtime(const std::filesystem::path& path, std::string_view id) {
    if (!is_runtime_id(id)) return unexpected(ServiceError::invalid_input(std::string(kIdRule)));
    auto shape = load_runtime_store(path);
    if (!shape) return unexpected(std::move(shape).error());
    for (auto& rt : shape->runtimes) {
        if (rt.id == id) return std::move(rt);
    }
    return unexpected(ServiceError::silo_not_found("no paired runtime with id " + std::string(id)));
}

}  // namespace qv::remote
