#include "adapter/runtime/token_store.hpp"

#include <chrono>

#include "platform/system/env.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/state_file.hpp"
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
constexpr std::string_view kCannotWrite = "the operator token file cannot be written";
constexpr std::string_view kCannotFinalize = "the operator token file cannot be finalized";
constexpr std::string_view kCannotRead = "the operator token file cannot be read";
constexpr std::string_view kCannotCreate = "the operator token storage directory cannot be created";
constexpr std::string_view kTooLarge = "it is larger than 64 KiB";
constexpr std::string_view kNotAFileName = " is not a file name that the system takes; set QUARNVALE_OPERATOR_TOKEN_FILE to another";
// A token is at most 2048 bytes; a file many times that is no token file, and is not read whole.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// The token's folder, judged as its path names it (own_folder.hpp), held, and with Make made where
// it is missing: the token is kept and read only in a folder of the user's own, where no other
// account can read it through a link of theirs or put a token of theirs in its place, and only
// through the folder that was judged.
platform::OwnFolder hold_token_folder(const fs::path& path, platform::Missing missing) {
    return platform::open_state_folder(path, missing);
}

// A step of a save that the system refused, with the system's reason as the stores name it.
ServiceError system_error(std::string_view what, std::error_code ec) {
    return store_error(std::string(what) + " (" + io_error_kind_name(ec) + ")");
}

ServiceError folder_refusal(const platform::OwnFolder& own) {
    if (own.error.category() == platform::folder_trust_category())
        return ServiceError::token_store(std::string(kFolderNotUsed) + own.refusal);
    return system_error(kCannotCreate, own.error);
}

}  // namespace

fs::path operator_token_path() {
    if (auto v = platform::env_var("QUARNVALE_OPERATOR_TOKEN_FILE"); v && !platform::trim_unicode(*v).empty())
        return platform::utf8_path(*v);
    return platform::program_app_data_dir() / "operator-token";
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

namespace {

// What the token file holds as far as a read can tell: a token, surely none (nothing at its name, or
// text that is blank or no UTF-8), or what keeps it from being read (then a token may well be there).
struct TokenRead {
    std::optional<std::string> token;
    std::optional<std::string> unread;  // why it cannot be read, as the texts name it
};

TokenRead read_token_in(const platform::HeldFolder& dir, const fs::path& name) {
    std::string text;
    const platform::StateRead read = platform::read_state_file(dir, name, kMaxTokenFileBytes, text);
    if (read.error == std::errc::no_such_file_or_directory) return {};
    if (read.refusal) return {std::nullopt, *read.refusal};
    if (read.too_large) return {std::nullopt, std::string(kTooLarge)};
    if (read.error) return {std::nullopt, io_error_kind_name(read.error)};
    if (!platform::is_valid_utf8(text)) return {};
    std::string trimmed(platform::trim_unicode(text));
    if (trimmed.empty()) return {};
    return {std::move(trimmed), std::nullopt};
}

// Why nothing is seeded where the read found a token, or a file that it could not read; nothing
// where the file surely holds none.
std::optional<ServiceResult<bool>> seed_skipped(const TokenRead& found) {
    if (found.token) return false;
    if (found.unread) return unexpected(store_error(std::string(kCannotRead) + " (" + *found.unread + ")"));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_operator_token(const fs::path& path) {
    // A folder that is missing stores nothing: nothing is opened by its name.
    const platform::OwnFolder own = hold_token_folder(path, platform::Missing::Refuse);
    if (!own.folder.held()) return std::nullopt;
    return read_token_in(own.folder, path.filename()).token;
}

namespace {

// The token's folder, judged, made where it is missing (the lock lies in it) and held, with the
// lock that every process of the program takes to write this token file taken in it: saves never
// share a temporary file, and a seed decides from what it read under the same lock as it writes,
// so that a token saved by the operator is never replaced by a seed that read before it.
ServiceResult<platform::HeldFolder> lock_token_file(const fs::path& path, platform::FileLock& lock) {
    // A name that names no file (a stream on Windows, a folder's own "..") is said to be such before
    // anything is made for it.
    if (!platform::is_entry_name(path.filename()))
        return unexpected(store_error(std::string(kCannotWrite) + " (" + platform::path_text(path) + std::string(kNotAFileName) + ")"));
    platform::OwnFolder own = hold_token_folder(path, platform::Missing::Make);
    if (!own.folder.held()) return unexpected(folder_refusal(own));
    const fs::path name = operator_token_lock_path(path.filename());
    std::error_code ec;
    switch (lock.lock_within(own.folder, name, kLockWait, ec)) {
        case platform::LockResult::Taken: return std::move(own.folder);
        case platform::LockResult::Busy: return unexpected(store_error(kBusy));
        case platform::LockResult::Failed: break;
    }
    // Something planted at the lock's name is named as such, with what mends it.
    if (auto foreign = platform::foreign_file(own.folder, name))
        return unexpected(store_error(std::string(kCannotLock) + " (" + *foreign + ")"));
    return unexpected(system_error(kCannotLock, ec));
}

// Writes the trimmed, validated token through a temporary file of its own and a rename, in the held
// folder; the caller holds the lock. What stands at the token's name and is no token file of the
// user's (another account's file, a link, a FIFO) is named rather than replaced.
ServiceStatus write_token_locked(const platform::HeldFolder& dir, const fs::path& name, std::string_view t) {
    if (auto foreign = platform::foreign_file(dir, name))
        return unexpected(store_error(std::string(kCannotWrite) + " (" + *foreign + ")"));
    // Temporary files of saves that were cut short (a killed process), and the one name that saves
    // of earlier versions shared: under the lock none is in use.
    platform::remove_files_in(dir, [&name](const fs::path& entry) { return is_operator_token_temp_name(name, entry); });
    const fs::path tmp = platform::unique_temp_path_beside(name, kTempExtension);
    std::error_code ec;
    switch (platform::write_state_file(dir, tmp, name, t, ec)) {
        case platform::StateWrite::Written: return {};
        case platform::StateWrite::TempFailed: return unexpected(system_error(kCannotWrite, ec));
        case platform::StateWrite::RenameFailed: break;
    }
    return unexpected(system_error(kCannotFinalize, ec));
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
    auto dir = lock_token_file(path, lock);
    if (!dir) return unexpected(dir.error());
    return write_token_locked(*dir, path.filename(), *t);
}

// Only a file surely without a token is seeded: one that cannot be read (denied, held by another
// handle, a kind that is not read) may hold the operator's token, and is left as it is.
ServiceResult<bool> seed_operator_token(std::string_view token) {
    fs::path path = operator_token_path();
    // A stored token is the usual case, and needs no lock to be left alone. A folder that is missing
    // stores nothing; one that is refused is named by the save below.
    if (const platform::OwnFolder own = hold_token_folder(path, platform::Missing::Refuse); own.folder.held()) {
        if (auto skipped = seed_skipped(read_token_in(own.folder, path.filename()))) return *skipped;
    }
    auto t = writable_token(token);
    if (!t) return unexpected(t.error());
    platform::FileLock lock;
    auto dir = lock_token_file(path, lock);
    if (!dir) return unexpected(dir.error());
    if (auto skipped = seed_skipped(read_token_in(*dir, path.filename()))) return *skipped;
    if (auto ok = write_token_locked(*dir, path.filename(), *t); !ok) return unexpected(ok.error());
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
