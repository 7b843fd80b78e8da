#include "adapter/runtime/token_store.hpp"

#include <chrono>
#include <vector>

#include "platform/system/env.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/text.hpp"

namespace qv::runtime {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempExtension = "quarnvale-tmp";
constexpr std::string_view kCannotLock = "the operator token file cannot be locked";
constexpr std::string_view kBusy = "the operator token file is busy: another Quarnvale process holds it; try again";
// A save holds the lock for one small write and a rename; a holder that keeps it longer is stuck
// (or another account's), and the window's thread must not wait on it.
constexpr std::chrono::milliseconds kLockWait{5000};

ServiceError store_error(std::string_view text) { return ServiceError::token_store(std::string(text)); }

constexpr std::string_view kFolderNotUsed = "the operator token storage directory is not used: ";

// The token's folder, judged as its path names it (own_folder.hpp) and, with Make, made where it is
// missing: the token is kept and read only in a folder of the user's own, where no other account
// can read it through a link of theirs or put a token of theirs in its place.
ServiceStatus judge_token_folder(const fs::path& path, platform::Missing missing) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    const platform::FolderJudgement judged = platform::judge_own_folder(parent, missing);
    if (judged) return {};
    if (judged.error.category() == platform::folder_trust_category())
        return unexpected(ServiceError::token_store(std::string(kFolderNotUsed) + judged.refusal));
    if (missing == platform::Missing::Make)
        return unexpected(store_error("the operator token storage directory cannot be created"));
    return {};
}

}  // namespace

fs::path operator_token_path() {
    if (auto v = platform::env_var("QUARNVALE_OPERATOR_TOKEN_FILE"); v && !platform::trim_unicode(*v).empty())
        return platform::utf8_path(*v);
    return platform::user_app_data_dir() / "com.torvelin42.quarnvale" / "operator-token";
}

fs::path operator_token_lock_path(const fs::path& path) {
    fs::path lock = path;
    lock += ".lock";
    return lock;
}

bool is_operator_token_temp_name(const fs::path& path, const fs::path& name) {
    return platform::is_unique_temp_name_of(path, name, kTempExtension) ||
           platform::same_path_name(name, platform::temp_path_beside(path.filename(), kTempExtension));
}

std::optional<std::string> read_operator_token(const fs::path& path) {
    if (!judge_token_folder(path, platform::Missing::Refuse)) return std::nullopt;
    std::string text;
    if (platform::read_whole_file(path, text)) return std::nullopt;
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    std::string trimmed(platform::trim_unicode(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

namespace {

// Judges the token's folder, makes it where it is missing (the lock lies in it), and takes the lock that every process of the
// program takes to write this token file: saves never share a temporary file, and a seed decides
// from what it read under the same lock as it writes, so that a token saved by the operator is
// never replaced by a seed that read before it.
ServiceStatus lock_token_file(const fs::path& path, platform::FileLock& lock) {
    if (auto judged = judge_token_folder(path, platform::Missing::Make); !judged) return judged;
    std::error_code ec;
    switch (lock.lock_within(operator_token_lock_path(path), kLockWait, ec)) {
        case platform::LockResult::Taken: return {};
        case platform::LockResult::Busy: return unexpected(store_error(kBusy));
        case platform::LockResult::Failed: break;
    }
    // Something planted at the lock's name is named as such.
    if (ec.category() == platform::lock_file_category())
        return unexpected(store_error(std::string(kCannotLock) + " (" + ec.message() + ")"));
    return unexpected(store_error(kCannotLock));
}

// Temporary files of saves that were cut short (a killed process), and the one name that saves
// of earlier versions shared: under the lock none is in use.
void remove_stale_temporaries(const fs::path& path) {
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::vector<fs::path> names;
    if (platform::list_folder(parent, names)) return;
    for (const auto& name : names)
        if (is_operator_token_temp_name(path, name)) platform::remove_file(parent / name);
}

// Writes the trimmed, validated token through a temporary file of its own and a rename; the
// caller holds the lock.
ServiceStatus write_token_locked(const fs::path& path, std::string_view t) {
    remove_stale_temporaries(path);
    const fs::path tmp = platform::unique_temp_path_beside(path, kTempExtension);
    // Its name is never used again, so a failed write takes its file away too.
    if (!platform::write_private_file(tmp, t)) {
        platform::remove_file(tmp);
        return unexpected(store_error("the operator token file cannot be written"));
    }
    if (!platform::replace_file(tmp, path)) {
        platform::remove_file(tmp);
        return unexpected(store_error("the operator token file cannot be finalized"));
    }
    return {};
}

// The token to write after trimming, or the reason it cannot be stored.
ServiceResult<std::string_view> writable_token(std::string_view token) {
    std::string_view t = platform::trim_unicode(token);
    if (t.empty()) return unexpected(store_error("the operator token is empty"));
    if (t.size() > kMaxOperatorTokenBytes) return unexpected(store_error("the operator token is too long"));
    if (t.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return unexpected(store_error("the operator token contains invalid characters"));
    return t;
}

}  // namespace

ServiceStatus save_operator_token_file(const fs::path& path, std::string_view token) {
    auto t = writable_token(token);
    if (!t) return unexpected(t.error());
    platform::FileLock lock;
    if (auto locked = lock_token_file(path, lock); !locked) return locked;
    return write_token_locked(path, *t);
}

ServiceResult<bool> seed_operator_token(std::string_view token) {
    fs::path path = operator_token_path();
    // A stored token is the usual case, and needs no lock to be left alone.
    if (read_operator_token(path)) return false;
    auto t = writable_token(token);
    if (!t) return unexpected(t.error());
    platform::FileLock lock;
    if (auto locked = lock_token_file(path, lock); !locked) return unexpected(locked.error());
    if (read_operator_token(path)) return false;
    if (auto ok = write_token_locked(path, *t); !ok) return unexpected(ok.error());
    return true;
}

bool operator_token_configured() { return read_operator_token(operator_token_path()).has_value(); }

ServiceResult<std::string> choose_operator_token(const std::optional<std::string>& stored,
                                                 const ServiceResult<std::string>& distro_read) {
    if (stored) return *stored;
    if (!distro_read) return unexpected(distro_read.error());
    std::string trimmed(platform::trim_unicode(*distro_read));
    if (trimmed.empty())
        return unexpected(store_error(
            "no operator token is available (none is stored locally and the distro read returned nothing)"));
    return trimmed;
}

}  // namespace qv::runtime
