#include "adapter/remote/store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "adapter/records/json_writer.hpp"
#include "base64.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/digest.hpp"
#include "platform/system/env.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/state_file.hpp"
#include "platform/system/text.hpp"

namespace qv::remote {

namespace {

constexpr std::string_view kIdRule = "runtime id must be a short lowercase hex token";
constexpr std::string_view kTargetRule = "the runtime target must be \"local\" or \"remote:<id>\"";
constexpr std::string_view kCorrupt = "the paired-runtime store is corrupt";
constexpr std::string_view kCouldNotRead = "the paired-runtime store could not be read";
constexpr std::string_view kCouldNotWrite = "the paired-runtime store could not be written";
constexpr std::string_view kCouldNotLock = "the paired-runtime store could not be locked";
constexpr std::string_view kFolderNotUsed = "the paired-runtime store is not used: ";
constexpr std::string_view kStoreBusy = "the paired-runtime store is busy: another Quarnvale process holds it; try again";
// Changes hold the lock for a read, a rename and at most a few small writes; a holder that keeps it
// longer than this is stuck (or another account's), and the window's thread must not wait on it.
constexpr std::chrono::milliseconds kStoreLockWait{5000};
constexpr std::string_view kLockedKeyring = " cannot be unprotected (the keyring is locked); unlock the keyring and try again";
// A store holds a few kilobytes per paired runtime; anything near this is not one, and reading it
// whole on the event-loop thread would stall the window.
constexpr std::size_t kMaxStoreBytes = 4 * 1024 * 1024;

bool is_pem_private_key(std::string_view text) {
    return text.rfind("-----BEGIN ", 0) == 0 && text.find("PRIVATE KEY-----") != std::string_view::npos;
}
bool is_protected(std::string_view text) { return text.rfind(kProtectedKeyPrefix, 0) == 0; }

ServiceError not_found(std::string_view id) {
    return ServiceError::silo_not_found("no paired runtime with id " + std::string(id));
}
ServiceError unavailable_kind(std::string_view what, std::error_code ec) {
    return ServiceError::service_unavailable(std::string(what) + " (" + io_error_kind_name(ec) + ")");
}

std::mutex& protection_mutex() {
    static std::mutex mu;
    return mu;
}
KeyProtection& installed_protection() {
    static KeyProtection p;
    return p;
}
platform::ProtectResult seal(std::string_view plain) {
    std::function<platform::ProtectResult(std::string_view)> f;
    {
        std::lock_guard lock(protection_mutex());
        f = installed_protection().seal;
    }
    return f ? f(plain) : platform::seal_for_user(plain);
}
platform::ProtectResult open(std::string_view sealed) {
    std::function<platform::ProtectResult(std::string_view)> f;
    {
        std::lock_guard lock(protection_mutex());
        f = installed_protection().open;
    }
    return f ? f(sealed) : platform::open_for_user(sealed);
}

// What helps when the user's wrapping key itself is damaged: every key, old or new, waits on it.
constexpr std::string_view kDamagedKeyAdvice = "; remove it in the keyring, then pair again";

// The stored form of a key, or the protection's refusal: its text in parentheses, then the advice
// where one helps.
Expected<std::string, std::string> sealed_text(std::string_view pem) {
    auto sealed = seal(pem);
    if (!sealed.ok) {
        const bool damaged = sealed.error.kind == platform::ProtectFailure::KeyDamaged;
        return unexpected("(" + sealed.error.text + ")" + std::string(damaged ? kDamagedKeyAdvice : ""));
    }
    return std::string(kProtectedKeyPrefix) +
           channel::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(sealed.bytes.data()), sealed.bytes.size()));
}

// The stored key as PEM text, or why it cannot be had.
ServiceResult<std::string> unprotect_device_key(const StoredRuntime& runtime) {
    const std::string& stored = runtime.device_key_pem;
    if (!is_protected(stored)) return stored;
    const std::string which = "the device key of the paired runtime " + runtime.id + " at " + runtime.address;
    auto cannot = [&which](const std::string& why) {
        return unexpected(
            ServiceError::service_unavailable(which + " cannot be unprotected (" + why + "); remove the runtime and pair it again"));
    };
    auto sealed = channel::base64_decode_strict(std::string_view(stored).substr(kProtectedKeyPrefix.size()));
    if (!sealed) return cannot("the stored key is not valid base64");
    auto opened = open(std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
    // A locked keyring keeps a valid pairing: pairing again would throw it away.
    if (!opened.ok && opened.error.kind == platform::ProtectFailure::Locked) {
        return unexpected(ServiceError::service_unavailable(which + std::string(kLockedKeyring)));
    }
    // Nor does an unreachable Secret Service (no session bus yet, the daemon not started).
    if (!opened.ok && opened.error.kind == platform::ProtectFailure::Unavailable) {
        return unexpected(ServiceError::service_unavailable(which + " cannot be unprotected (" + opened.error.text + "); " +
                                                            std::string(platform::protection_unavailable_advice())));
    }
    // Pairing again would fail on the same key: the damaged item goes first.
    if (!opened.ok && opened.error.kind == platform::ProtectFailure::KeyDamaged) {
        return unexpected(ServiceError::service_unavailable(which + " cannot be unprotected (" + opened.error.text + ")" +
                                                            std::string(kDamagedKeyAdvice)));
    }
    if (!opened.ok) return cannot(opened.error.text);
    if (!is_pem_private_key(opened.bytes)) return cannot("the opened key is not a PEM private key");
    return std::move(opened.bytes);
}

// The store's folder, judged as its path names it (own_folder.hpp), held, and with Make made where
// it is missing: a store is read and written only in a folder of the user's own, since another
// account could otherwise plant the runtimes (and their pins) that the program trusts, and only
// through the folder that was judged.
platform::OwnFolder hold_store_folder(const std::filesystem::path& path, platform::Missing missing) {
    return platform::open_state_folder(path, missing);
}

ServiceError folder_refusal(const platform::OwnFolder& own, std::string_view what) {
    if (own.error.category() == platform::folder_trust_category())
        return ServiceError::service_unavailable(std::string(kFolderNotUsed) + own.refusal);
    return unavailable_kind(what, own.error);
}

// The file in its held folder as it stands, keys in their stored form. Every key must be a PEM
// private-key block or a protected key; anything else makes the store corrupt.
ServiceResult<FileShape> read_store_in(const platform::HeldFolder& dir, const std::filesystem::path& name) {
    std::string text;
    const platform::StateRead read = platform::read_state_file(dir, name, kMaxStoreBytes, text);
    if (read.error == std::errc::no_such_file_or_directory) return FileShape{};
    // Any other failure to read the file is an error: reading it as empty would let the next save
    // drop every pairing.
    if (read.refusal) return unexpected(ServiceError::service_unavailable(std::string(kCouldNotRead) + " (" + *read.refusal + ")"));
    if (read.too_large) {
        return unexpected(ServiceError::service_unavailable(std::string(kCouldNotRead) + " (it is larger than 4 MiB)"));
    }
    if (read.error) return unexpected(unavailable_kind(kCouldNotRead, read.error));
    auto shape = read_json_document<FileShape>(text);
    if (!shape) return unexpected(ServiceError::protocol(std::string(kCorrupt)));
    for (const auto& rt : shape->runtimes) {
        if (!is_protected(rt.device_key_pem) && !is_pem_private_key(rt.device_key_pem)) {
            return unexpected(ServiceError::protocol(std::string(kCorrupt)));
        }
    }
    return std::move(*shape);
}

// The store as it stands. A folder that is missing holds no store: nothing is opened by its name.
ServiceResult<FileShape> read_store_file(const std::filesystem::path& path) {
    const platform::OwnFolder own = hold_store_folder(path, platform::Missing::Refuse);
    if (!own.folder.held()) {
        if (own.error == std::errc::no_such_file_or_directory) return FileShape{};
        return unexpected(folder_refusal(own, kCouldNotRead));
    }
    return read_store_in(own.folder, path.filename());
}

ServiceStatus check_id(std::string_view id) {
    if (!is_runtime_id(id)) return unexpected(ServiceError::invalid_input(std::string(kIdRule)));
    return {};
}

// The store's folder, judged, made where it is missing (the lock file lies in it) and held, with the
// store's lock taken in it, which every process of the program that changes this store takes.
ServiceResult<platform::HeldFolder> lock_store(const std::filesystem::path& path, platform::FileLock& lock) {
    platform::OwnFolder own = hold_store_folder(path, platform::Missing::Make);
    if (!own.folder.held()) return unexpected(folder_refusal(own, "the paired-runtime store directory could not be created"));
    const std::filesystem::path name = store_lock_path(path.filename());
    std::error_code ec;
    switch (lock.lock_within(own.folder, name, kStoreLockWait, ec)) {
        case platform::LockResult::Taken: return std::move(own.folder);
        case platform::LockResult::Busy: return unexpected(ServiceError::service_unavailable(std::string(kStoreBusy)));
        case platform::LockResult::Failed: break;
    }
    // Something planted at the lock's name is named as such, with what mends it; the system's
    // failures by their kind.
    if (auto foreign = platform::foreign_file(own.folder, name))
        return unexpected(ServiceError::service_unavailable(std::string(kCouldNotLock) + " (" + *foreign + ")"));
    return unexpected(unavailable_kind(kCouldNotLock, ec));
}

// Writes `stored` (keys in their stored form) through a temporary file of its own and a rename, so
// that a reader sees the old file or the new one whole. Only under the store's lock, in its folder.
ServiceStatus write_locked(const platform::HeldFolder& dir, const std::filesystem::path& name, const FileShape& stored) {
    // Temporary files of saves that were cut short (a killed process): under the lock none is in use.
    platform::remove_files_in(
        dir, [&name](const std::filesystem::path& entry) { return platform::is_unique_temp_name_of(name, entry, "tmp"); });
    const std::filesystem::path tmp = platform::unique_temp_path_beside(name, "tmp");
    std::string text;
    JsonWriter w(text, 2);
    json_write(w, stored);
    std::error_code ec;
    if (platform::write_state_file(dir, tmp, name, text, ec) != platform::StateWrite::Written)
        return unexpected(unavailable_kind(kCouldNotWrite, ec));
    return {};
}

// The stored forms of the distinct plain keys among `runtimes`, as far as they can be sealed: the
// first refusal ends the attempt, and the keys left over stay plain until a later save.
std::map<std::string, std::string> seal_plain_keys(const std::vector<StoredRuntime>& runtimes) {
    std::map<std::string, std::string> sealed;
    for (const auto& rt : runtimes) {
        if (is_protected(rt.device_key_pem) || sealed.contains(rt.device_key_pem)) continue;
        auto text = sealed_text(rt.device_key_pem);
        if (!text) break;
        sealed.emplace(rt.device_key_pem, std::move(*text));
    }
    return sealed;
}

// Under the store's lock, from reading the file through the rename: `change` refuses (nothing is
// written) or changes the store as read, and the keys in `sealed` take the place of their plain
// forms.
using Change = std::function<ServiceStatus(FileShape&)>;
ServiceStatus change_locked(const platform::HeldFolder& dir, const std::filesystem::path& name, const Change& change,
                            const std::map<std::string, std::string>& sealed) {
    auto shape = read_store_in(dir, name);
    if (!shape) return unexpected(std::move(shape).error());
    if (auto ok = change(*shape); !ok) return ok;
    for (auto& rt : shape->runtimes) {
        if (auto it = sealed.find(rt.device_key_pem); it != sealed.end()) rt.device_key_pem = it->second;
    }
    return write_locked(dir, name, *shape);
}

// One change of the store. It runs first on the store as it stands without the lock, so that a
// refusal touches nothing and the plain keys of an older store are sealed before the lock is taken
// (an unlock prompt waits on the operator, and every other process's change would wait with it);
// then again under the lock, so that no change of another process is lost.
ServiceStatus change_store(const std::filesystem::path& path, const Change& change) {
    auto before = read_store_file(path);
    if (!before) return unexpected(std::move(before).error());
    if (auto ok = change(*before); !ok) return ok;
    const auto sealed = seal_plain_keys(before->runtimes);

    platform::FileLock lock;
    auto dir = lock_store(path, lock);
    if (!dir) return unexpected(std::move(dir).error());
    return change_locked(*dir, path.filename(), change, sealed);
}

// The new runtime with its key in the stored form: a new key is only ever written protected.
ServiceResult<StoredRuntime> with_stored_key(StoredRuntime runtime) {
    if (is_protected(runtime.device_key_pem)) return runtime;
    auto text = sealed_text(runtime.device_key_pem);
    if (!text) {
        return unexpected(ServiceError::service_unavailable("the device key of the paired runtime " + runtime.id +
                                                            " cannot be protected " + text.error()));
    }
    runtime.device_key_pem = std::move(*text);
    return runtime;
}

Change adding(const StoredRuntime& runtime) {
    return [&runtime](FileShape& shape) -> ServiceStatus {
        for (const auto& rt : shape.runtimes) {
            if (rt.id == runtime.id) return unexpected(ServiceError::invalid_input(std::string(kAlreadyPairedText)));
        }
        shape.runtimes.push_back(runtime);
        return {};
    };
}

}  // namespace

KeyProtection install_key_protection(KeyProtection protection) {
    std::lock_guard lock(protection_mutex());
    KeyProtection previous = std::move(installed_protection());
    installed_protection() = std::move(protection);
    return previous;
}

ServiceResult<std::string> protect_device_key(std::string_view pem) {
    auto text = sealed_text(pem);
    if (!text) return unexpected(ServiceError::service_unavailable("the device key cannot be protected " + text.error()));
    return std::move(*text);
}

std::filesystem::path remote_runtimes_path() {
    if (auto v = platform::env_var("QUARNVALE_REMOTE_RUNTIMES_FILE"); v && !platform::trim_unicode(*v).empty()) {
        return platform::utf8_path(*v);
    }
    return platform::program_app_data_dir() / "remote-runtimes.json";
}

std::filesystem::path store_lock_path(const std::filesystem::path& path) {
    std::filesystem::path lock = path;
    lock += ".lock";
    return lock;
}

ServiceResult<FileShape> load_runtime_store(const std::filesystem::path& path, DeviceKeys keys) {
    auto shape = read_store_file(path);
    if (!shape || keys == DeviceKeys::AsStored) return shape;
    for (auto& rt : shape->runtimes) {
        if (auto pem = unprotect_device_key(rt)) rt.device_key_pem = std::move(*pem);
    }
    return shape;
}

ServiceStatus save_runtime_store(const std::filesystem::path& path, const FileShape& shape) {
    // Protect first, so that a refusal leaves the folder and the file untouched.
    FileShape stored = shape;
    for (auto& rt : stored.runtimes) {
        if (is_protected(rt.device_key_pem)) continue;
        auto text = sealed_text(rt.device_key_pem);
        if (!text) {
            return unexpected(ServiceError::service_unavailable("the device key of the paired runtime " + rt.id +
                                                                " cannot be protected " + text.error()));
        }
        rt.device_key_pem = std::move(*text);
    }
    platform::FileLock lock;
    auto dir = lock_store(path, lock);
    if (!dir) return unexpected(std::move(dir).error());
    return write_locked(*dir, path.filename(), stored);
}

ServiceResult<std::string> active_runtime_target(const std::filesystem::path& path) {
    auto shape = read_store_file(path);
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
    if (auto ok = check_id(id); !ok) return unexpected(std::move(ok).error());
    auto shape = read_store_file(path);
    if (!shape) return unexpected(std::move(shape).error());
    for (auto& rt : shape->runtimes) {
        if (rt.id != id) continue;
        auto pem = unprotect_device_key(rt);
        if (!pem) return unexpected(std::move(pem).error());
        rt.device_key_pem = std::move(*pem);
        return std::move(rt);
    }
    return unexpected(not_found(id));
}

ServiceResult<bool> runtime_is_stored(const std::filesystem::path& path, std::string_view id) {
    if (auto ok = check_id(id); !ok) return unexpected(std::move(ok).error());
    auto shape = read_store_file(path);
    if (!shape) return unexpected(std::move(shape).error());
    for (const auto& rt : shape->runtimes) {
        if (rt.id == id) return true;
    }
    return false;
}

ServiceStatus insert_runtime(const std::filesystem::path& path, StoredRuntime runtime) {
    if (auto ok = check_id(runtime.id); !ok) return ok;
    auto stored = with_stored_key(std::move(runtime));
    if (!stored) return unexpected(std::move(stored).error());
    return change_store(path, adding(*stored));
}

ServiceResult<HeldStore> hold_runtime_store(const std::filesystem::path& path) {
    // As a change does: a store that cannot be read refuses at once, and older plain keys are sealed
    // before the lock is taken.
    auto before = read_store_file(path);
    if (!before) return unexpected(std::move(before).error());
    auto sealed = seal_plain_keys(before->runtimes);
    platform::FileLock lock;
    auto dir = lock_store(path, lock);
    if (!dir) return unexpected(std::move(dir).error());
    return HeldStore(path, std::move(*dir), std::move(lock), std::move(sealed));
}

ServiceStatus insert_runtime(HeldStore& held, StoredRuntime runtime) {
    if (auto ok = check_id(runtime.id); !ok) return ok;
    if (!held.lock_.held()) return unexpected(ServiceError::service_unavailable(std::string(kCouldNotLock)));
    auto stored = with_stored_key(std::move(runtime));
    if (!stored) return unexpected(std::move(stored).error());
    return change_locked(held.folder_, held.path_.filename(), adding(*stored), held.sealed_);
}

void retain_other_runtimes(std::vector<StoredRuntime>& runtimes, std::string_view id) {
    std::erase_if(runtimes, [id](const StoredRuntime& rt) { return rt.id == id; });
}

ServiceStatus remove_runtime(const std::filesystem::path& path, std::string_view id) {
    if (auto ok = check_id(id); !ok) return ok;
    return change_store(path, [id](FileShape& shape) -> ServiceStatus {
        const std::size_t before = shape.runtimes.size();
        retain_other_runtimes(shape.runtimes, id);
        if (shape.runtimes.size() == before) return unexpected(not_found(id));
        if (shape.active == "remote:" + std::string(id)) shape.active = default_active_target();
        return {};
    });
}

ServiceStatus remove_runtime_entry(const std::filesystem::path& path, const StoredRuntime& entry) {
    if (auto ok = check_id(entry.id); !ok) return ok;
    return change_store(path, [&entry](FileShape& shape) -> ServiceStatus {
        const std::size_t before = shape.runtimes.size();
        std::erase(shape.runtimes, entry);
        if (shape.runtimes.size() == before) return unexpected(not_found(entry.id));
        const bool id_left = std::any_of(shape.runtimes.begin(), shape.runtimes.end(),
                                         [&entry](const StoredRuntime& rt) { return rt.id == entry.id; });
        if (!id_left && shape.active == "remote:" + entry.id) shape.active = default_active_target();
        return {};
    });
}

ServiceStatus set_active_runtime_target(const std::filesystem::path& path, std::string_view target) {
    const std::string_view trimmed = platform::trim_unicode(target);
    constexpr std::string_view kRemote = "remote:";
    std::string_view id;
    if (trimmed != "local") {
        if (trimmed.rfind(kRemote, 0) != 0 || !is_runtime_id(trimmed.substr(kRemote.size()))) {
            return unexpected(ServiceError::invalid_input(std::string(kTargetRule)));
        }
        id = trimmed.substr(kRemote.size());
    }
    return change_store(path, [id, trimmed](FileShape& shape) -> ServiceStatus {
        if (!id.empty()) {
            bool known = false;
            for (const auto& rt : shape.runtimes) known = known || rt.id == id;
            if (!known) return unexpected(not_found(id));
        }
        shape.active = std::string(trimmed);
        return {};
    });
}

std::string runtime_id_for(std::string_view address, std::string_view normalized_fingerprint) {
    std::vector<std::uint8_t> bytes(address.begin(), address.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), normalized_fingerprint.begin(), normalized_fingerprint.end());
    const auto digest = platform::sha256(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < 6; ++i) {
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 0xf];
    }
    return id;
}

std::string utc_now_text() { return platform::utc_text(platform::unix_seconds(std::chrono::system_clock::now())); }

}  // namespace qv::remote
