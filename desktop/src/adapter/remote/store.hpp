// The paired-runtime store: "remote-runtimes.json" with the paired remote runtimes and the active
// runtime target. Every call reads the file afresh, and only a regular file of at most 4 MiB; every
// change rewrites it whole through a temporary file of its own and a rename, so that readers (which
// take no lock) see the old file or the new one whole. A change (insert, remove, select) holds the
// store's lock ("<store>.lock", shared by every process of the program) from reading the file
// through the rename, so that changes of two windows, or of the headless tool beside the desktop,
// never lose one another. The store is read and written only in a folder of the user's own as its
// path names it (platform/system/own_folder.hpp); in any other every call fails with a text that says
// what is wrong and what mends it, for another account could have planted the runtimes it names.
//
//   auto path = qv::remote::remote_runtimes_path();
//   auto target = qv::remote::active_runtime_target(path);     // "local" without a file
//   auto runtime = qv::remote::find_runtime(path, "0a1b2c3d4e5f");
//   qv::remote::set_active_runtime_target(path, "remote:0a1b2c3d4e5f");
//
// Device keys are PEM text in memory and protected in the file ("protected:v1:" + base64 of what
// the per-user data protection sealed). A stored plain PEM key (a store written without protection)
// is taken as it is and protected by the next save that can protect it; a change that adds no key
// succeeds without that (a locked keyring), leaving such keys as they are. A key that cannot be
// unprotected fails only the look-up of its own runtime; listing, removing and selecting keep
// working, and a save writes such a key back exactly as it was read.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/held_folder.hpp"
#include "platform/system/protect.hpp"

namespace qv::remote {

inline constexpr std::string_view kProtectedKeyPrefix = "protected:v1:";
inline constexpr std::string_view kAlreadyPairedText = "this gateway is already paired (same address and fingerprint)";

// QUARNVALE_REMOTE_RUNTIMES_FILE when set and not blank, else
// <per-user application data>/com.torvelin42.quarnvale/remote-runtimes.json.
std::filesystem::path remote_runtimes_path();

// The whole store; a missing file is an empty store with the target "local". With Opened, keys are
// PEM text where they can be opened, and one that cannot keeps its protected text (find_runtime
// reports it); AsStored leaves every key as the file holds it and needs no per-user protection.
enum class DeviceKeys { Opened, AsStored };
ServiceResult<FileShape> load_runtime_store(const std::filesystem::path& path, DeviceKeys keys = DeviceKeys::Opened);

// Writes the whole store, indented, under the store's lock. Plain keys are protected first; a
// failure to protect writes nothing.
ServiceStatus save_runtime_store(const std::filesystem::path& path, const FileShape& shape);

// The first stored runtime whose id equals `id` byte for byte, its key as PEM text.
ServiceResult<StoredRuntime> find_runtime(const std::filesystem::path& path, std::string_view id);
// Whether a runtime with that id is stored (the id is checked first).
ServiceResult<bool> runtime_is_stored(const std::filesystem::path& path, std::string_view id);

// Appends a new runtime; one with the same id is refused with kAlreadyPairedText.
ServiceStatus insert_runtime(const std::filesystem::path& path, StoredRuntime runtime);

// The store's lock, held by the caller across work of its own and the insert that ends it: pairing
// takes it before the gateway spends the code, so that a busy store refuses while the code still
// serves, and no other change comes between. Taken as every change takes it (at most 5 s; a store
// that cannot be read refuses first, and older plain keys are sealed before); released when dropped.
//
//   auto held = hold_runtime_store(path);              // busy: the change's own refusal
//   ... exchange with the gateway ...
//   insert_runtime(*held, runtime);                    // under the lock
class HeldStore {
public:
    HeldStore(HeldStore&&) noexcept = default;
    HeldStore& operator=(HeldStore&&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void release() { lock_.unlock(); }

private:
    friend ServiceResult<HeldStore> hold_runtime_store(const std::filesystem::path& path);
    friend ServiceStatus insert_runtime(HeldStore& held, StoredRuntime runtime);
    HeldStore(std::filesystem::path path, platform::HeldFolder folder, platform::FileLock lock,
              std::map<std::string, std::string> sealed)
        : path_(std::move(path)), folder_(std::move(folder)), lock_(std::move(lock)), sealed_(std::move(sealed)) {}

    std::filesystem::path path_;
    platform::HeldFolder folder_;  // the store's folder as it was judged, where the lock was taken
    platform::FileLock lock_;
    std::map<std::string, std::string> sealed_;  // plain keys of the store as read, in their stored form
};
ServiceResult<HeldStore> hold_runtime_store(const std::filesystem::path& path);
// insert_runtime under the held lock; refused once it is released.
ServiceStatus insert_runtime(HeldStore& held, StoredRuntime runtime);
// Drops every runtime with that id; the target falls back to "local" when it named it.
ServiceStatus remove_runtime(const std::filesystem::path& path, std::string_view id);
// Drops the runtimes equal to `entry` in every field as the file holds them (the key in its stored
// form), so that a later pairing of the same gateway, stored meanwhile, stays. The target falls
// back to "local" when it named the id and no runtime of that id is left.
ServiceStatus remove_runtime_entry(const std::filesystem::path& path, const StoredRuntime& entry);

// The active target text exactly as stored.
ServiceResult<std::string> active_runtime_target(const std::filesystem::path& path);
// "local" or "remote:<id of a stored runtime>", white space around it trimmed.
ServiceStatus set_active_runtime_target(const std::filesystem::path& path, std::string_view target);

// Keeps, in order, the runtimes whose id differs from `id` byte for byte.
void retain_other_runtimes(std::vector<StoredRuntime>& runtimes, std::string_view id);

// The first 12 hex digits of SHA-256(address, one zero byte, fingerprint).
std::string runtime_id_for(std::string_view address, std::string_view normalized_fingerprint);
// The current UTC time to the second, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now_text();

// The lock file that every change of the store at `path` holds: the path with ".lock" appended.
// Temporary files beside the store are the path with a point, 16 hex digits and ".tmp" appended.
std::filesystem::path store_lock_path(const std::filesystem::path& path);

// 1 to 64 hexadecimal digits of either case.
bool is_runtime_id(std::string_view id);

// The kind name of an I/O error as the store's messages show it, e.g. "NotFound".
using qv::io_error_kind_name;

// A device key in its stored form. Failures name no runtime; the callers do.
ServiceResult<std::string> protect_device_key(std::string_view pem);

// The per-user protection that seals and opens the keys; tests put a stand-in in its place.
struct KeyProtection {
    std::function<platform::ProtectResult(std::string_view)> seal;
    std::function<platform::ProtectResult(std::string_view)> open;
};
// Installs `protection` (empty functions restore the platform's) and returns the one it replaced.
KeyProtection install_key_protection(KeyProtection protection);

}  // namespace qv::remote
