// Linux half of the per-user data protection: one random 256-bit wrapping key per user, kept in the
// Secret Service under a fixed schema, and AES-256-GCM with it. A sealed value is
// nonce (12 bytes) || ciphertext || tag (16 bytes); the version label is authenticated with it.
#include "platform/system/protect.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/env.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/held_folder.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/plain_file.hpp"
#include "platform/system/protect_lock_linux.hpp"
#include "platform/system/text.hpp"

namespace qv::platform {

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kAad = "quarnvale device key v1";
constexpr const char* kAttribute = "application";
constexpr const char* kAttributeValue = "quarnvale device keys";
// What the operator sees in the keyring's own tools, and is told to remove when it is damaged.
constexpr const char* kItemLabel = "Quarnvale device-key wrapping key";

const SecretSchema* wrapping_key_schema() {
    static const SecretSchema schema = {
        "com.torvelin42.quarnvale.DeviceKeyWrapping",
        SECRET_SCHEMA_NONE,
        {{kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// The wrapping key, wiped when dropped.
struct WrappingKey {
    std::array<unsigned char, kKeyLen> bytes{};
    ~WrappingKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

ProtectResult failure(ProtectFailure kind, std::string text) {
    ProtectResult r;
    r.error = ProtectError{kind, std::move(text)};
    return r;
}

std::string take_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

std::string to_hex(const unsigned char* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0xf];
    }
    return out;
}

bool from_hex(std::string_view text, WrappingKey& key) {
    if (text.size() != 2 * kKeyLen) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < kKeyLen; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// The key as the keyring holds it: found, absent, locked, or a failure.
struct Lookup {
    std::optional<WrappingKey> key;
    std::optional<ProtectResult> failed;
};

constexpr std::string_view kLockedText = "the keyring is locked; unlock it and try again";

struct ServiceRef {
    SecretService* service = nullptr;
    ~ServiceRef() {
        if (service != nullptr) g_object_unref(service);
    }
};

// The shared Secret Service connection with a session open, or the failure.
std::optional<ProtectResult> connect(ServiceRef& ref) {
    GError* error = nullptr;
    ref.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (ref.service == nullptr || error != nullptr) {
        return failure(ProtectFailure::Unavailable, "the Secret Service is not reachable: " + take_message(error));
    }
    return std::nullopt;
}

// Whether this process has asked to unlock the keyring since it last found it unlocked. A refused
// unlock is not asked again (every remote command would prompt anew, and the console polls): until
// the keyring is found unlocked, calls fail at once as locked.
std::atomic<bool>& unlock_asked() {
    static std::atomic<bool> asked{false};
    return asked;
}

// One search of every collection, locked ones included, asking to unlock what is locked only when
// `unlock` says so.
Lookup search_key(SecretService* service, bool unlock, bool& locked) {
    Lookup out;
    locked = false;
    GHashTable* attributes = secret_attributes_build(wrapping_key_schema(), kAttribute, kAttributeValue, nullptr);
    GError* error = nullptr;
    const int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS | (unlock ? SECRET_SEARCH_UNLOCK : 0);
    GList* items = secret_service_search_sync(service, wrapping_key_schema(), attributes,
                                              static_cast<SecretSearchFlags>(flags), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) {
        g_list_free_full(items, g_object_unref);
        out.failed = failure(ProtectFailure::Unavailable, "the Secret Service is not reachable: " + take_message(error));
        return out;
    }
    std::optional<std::string> malformed;  // the label of a damaged item
    for (GList* it = items; it != nullptr && !out.key; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) {
            // Unlocked, yet its secret did not load: treat it as locked rather than absent.
            locked = true;
            continue;
        }
        WrappingKey key;
        const char* text = secret_value_get_text(value);
        if (text != nullptr && from_hex(text, key)) {
            out.key = key;
        } else if (!malformed) {
            char* label = secret_item_get_label(item);
            malformed = escape_controls(label != nullptr ? label : kItemLabel);
            g_free(label);
        }
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (out.key) {
        locked = false;
    } else if (!locked && malformed) {
        out.failed = failure(ProtectFailure::KeyDamaged, "the keyring item \"" + *malformed + "\" is damaged");
    }
    return out;
}

// The key, asking to unlock the keyring when it is locked and this process has not asked yet. An
// item that stays locked makes the answer "locked", never "absent": a key must not be made while
// one exists.
Lookup lookup_key(SecretService* service) {
    bool locked = false;
    Lookup out = search_key(service, false, locked);
    if (locked && !unlock_asked().exchange(true)) out = search_key(service, true, locked);
    if (out.key) unlock_asked() = false;
    if (locked && !out.failed) out.failed = failure(ProtectFailure::Locked, std::string(kLockedText));
    return out;
}

// The default collection must be open before a key is stored in it; a locked one is asked to unlock.
std::optional<ProtectResult> unlock_default_collection(SecretService* service) {
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) {
        if (collection != nullptr) g_object_unref(collection);
        return failure(ProtectFailure::Unavailable, "the Secret Service is not reachable: " + take_message(error));
    }
    // Without a default collection the store below makes one.
    if (collection == nullptr) return std::nullopt;
    std::optional<ProtectResult> failed;
    if (!secret_collection_get_locked(collection)) {
        unlock_asked() = false;
    } else if (unlock_asked().exchange(true)) {
        failed = failure(ProtectFailure::Locked, std::string(kLockedText));
    } else {
        GList* objects = g_list_append(nullptr, collection);
        GList* unlocked = nullptr;
        const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
        g_list_free(objects);
        g_list_free_full(unlocked, g_object_unref);
        if (error != nullptr) {
            failed = failure(ProtectFailure::Unavailable, "the Secret Service is not reachable: " + take_message(error));
        } else if (count < 1) {
            failed = failure(ProtectFailure::Locked, std::string(kLockedText));
        } else {
            unlock_asked() = false;
        }
    }
    g_object_unref(collection);
    return failed;
}

// The user's home folder as the password database gives it; empty when it has none.
std::filesystem::path passwd_home(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return {};
    return std::filesystem::path(found->pw_dir);
}

// Held while a process makes a key, and at most this long by any process waiting for it: the Secret
// Service may ask the operator for a new keyring's password on the way.
constexpr std::chrono::seconds kCreationLockWait{10};
constexpr std::string_view kLockNotTaken = "the device-key protection lock could not be taken";

// The user's key, made and stored on first use: only when the keyring holds none, locked or not,
// and under the user's creation lock; the key used is the one read back from the keyring under it.
Lookup lookup_or_create_key(SecretService* service) {
    Lookup found = lookup_key(service);
    if (found.key || found.failed) return found;
    if (auto failed = unlock_default_collection(service)) {
        found.failed = std::move(failed);
        return found;
    }
    // Held while the first key is made, so that a second process waits and then finds that key
    // instead of storing its own over it.
    FileLock lock;
    const uid_t uid = ::geteuid();
    const char* home = std::getenv("HOME");
    const WrappingKeyLockPlace place =
        make_wrapping_key_lock_folder(uid, "/run/user", passwd_home(uid),
                                      home != nullptr ? std::optional<std::filesystem::path>(home) : std::nullopt);
    if (!place.folder) {
        found.failed = failure(ProtectFailure::Unavailable, place.failure);
        return found;
    }
    std::error_code ec;
    const std::filesystem::path lock_file = *place.folder / "device-key-wrapping.lock";
    switch (lock.lock_within(lock_file, kCreationLockWait, ec)) {
        case LockResult::Taken: break;
        case LockResult::Busy:
            found.failed = failure(ProtectFailure::Unavailable,
                                   "another process is still making the device-key protection key");
            return found;
        case LockResult::Failed:
            found.failed = failure(ProtectFailure::Unavailable, std::string(kLockNotTaken) + ": " +
                                                                     escape_controls(path_text(lock_file)) + ": " +
                                                                     ec.message());
            return found;
    }
    // Another process may have made the key while this one waited.
    found = lookup_key(service);
    if (found.key || found.failed) return found;
    WrappingKey fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
        found.failed = failure(ProtectFailure::Unavailable, "the secure random source failed");
        return found;
    }
    std::string hex = to_hex(fresh.bytes.data(), fresh.bytes.size());
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(wrapping_key_schema(), SECRET_COLLECTION_DEFAULT,
                                                       kItemLabel, hex.c_str(),
                                                       nullptr, &error, kAttribute, kAttributeValue, nullptr);
    OPENSSL_cleanse(hex.data(), hex.size());
    if (!stored || error != nullptr) {
        found.failed = failure(ProtectFailure::Unavailable,
                               "the Secret Service did not keep the device-key protection key: " + take_message(error));
        return found;
    }
    found = lookup_key(service);
    if (!found.key && !found.failed) {
        found.failed = failure(ProtectFailure::Unavailable, "the Secret Service lost the device-key protection key");
    }
    return found;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

namespace {

constexpr std::string_view kFolderName = kProgramFolderName;

// The session's folder of user `uid`, counted only as the system makes it: another account's, an
// open one or a link could be anyone's, and would give this user's processes different locks.
std::optional<std::filesystem::path> session_folder(unsigned uid, const std::filesystem::path& runtime_root) {
    const std::filesystem::path run = runtime_root / std::to_string(uid);
    struct stat st {};
    if (::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700) {
        return run / kFolderName;
    }
    return std::nullopt;
}

// Whether `dir` is a folder of user `uid`'s own (not a link) that no other account may change, nor
// any folder above it.
bool is_users_own_folder(unsigned uid, const std::filesystem::path& dir) {
    const OwnFolder own = open_own_folder(dir, Missing::Refuse);
    struct stat st {};
    return own.folder.held() && ::fstat(static_cast<int>(own.folder.native_handle()), &st) == 0 && st.st_uid == uid;
}

std::string named(const std::filesystem::path& path, const std::error_code& ec) {
    return escape_controls(path_text(path)) + ": " + ec.message();
}

// Makes the lock's folder `folder` when missing, below `home` when given, which must be there
// already (a home folder is never made here). Nothing, or the folder and the system's reason.
std::optional<std::string> make_lock_folder(const std::filesystem::path& folder, const std::filesystem::path& home = {}) {
    std::error_code ec;
    struct stat st {};
    if (!home.empty() && ::stat(home.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return named(home, ec);
    }
    if (!home.empty() && !S_ISDIR(st.st_mode)) return named(home, std::make_error_code(std::errc::not_a_directory));
    if (create_private_dirs(folder, ec)) return std::nullopt;
    return named(folder, ec);
}

}  // namespace

std::optional<std::filesystem::path> wrapping_key_lock_folder(unsigned uid, const std::filesystem::path& runtime_root,
                                                              const std::filesystem::path& home) {
    if (auto run = session_folder(uid, runtime_root)) return run;
    if (home.empty() || !home.is_absolute()) return std::nullopt;
    return home / ".config" / kFolderName;
}

WrappingKeyLockPlace make_wrapping_key_lock_folder(unsigned uid, const std::filesystem::path& runtime_root,
                                                   const std::filesystem::path& passwd_home,
                                                   const std::optional<std::filesystem::path>& env_home) {
    WrappingKeyLockPlace place;
    if (auto run = session_folder(uid, runtime_root)) {
        if (auto why = make_lock_folder(*run)) {
            place.failure = std::string(kLockNotTaken) + ": " + *why;
        } else {
            place.folder = std::move(run);
        }
        return place;
    }
    std::optional<std::string> home_why;
    if (!passwd_home.empty() && passwd_home.is_absolute()) {
        const std::filesystem::path folder = passwd_home / ".config" / kFolderName;
        home_why = make_lock_folder(folder, passwd_home);
        if (!home_why) {
            place.folder = folder;
            return place;
        }
    }
    // The account's home cannot hold it (an account whose home is /nonexistent, or a folder it may
    // not write into): HOME serves instead when it is a folder of the user's alone. Processes with
    // another HOME then take another lock, which is still better than none making a key at all.
    std::string also;
    auto normal = [](const std::filesystem::path& p) {
        std::filesystem::path n = p.lexically_normal();
        return n.has_filename() || !n.has_parent_path() || n == n.root_path() ? n : n.parent_path();
    };
    const bool other_home = env_home && env_home->is_absolute() && normal(*env_home) != normal(passwd_home);
    if (other_home && is_users_own_folder(uid, *env_home)) {
        const std::filesystem::path folder = *env_home / ".config" / kFolderName;
        auto why = make_lock_folder(folder, *env_home);
        if (!why) {
            place.folder = folder;
            return place;
        }
        also = *why;
    } else if (other_home) {
        also = "HOME " + escape_controls(path_text(*env_home)) +
               " is not used: it is not a folder of this user's own that others cannot change";
    }
    place.failure = home_why ? std::string(kLockNotTaken) + ": " + *home_why
                             : "the device-key protection lock has no place: this user has no home folder";
    if (!also.empty()) place.failure += "; " + also;
    return place;
}

ProtectResult seal_for_user(std::string_view plain) {
    ServiceRef service;
    if (auto failed = connect(service)) return std::move(*failed);
    Lookup key = lookup_or_create_key(service.service);
    if (key.failed) return std::move(*key.failed);

    std::string out(kNonceLen + plain.size() + kTagLen, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    if (RAND_bytes(bytes, static_cast<int>(kNonceLen)) != 1) {
        return failure(ProtectFailure::Unavailable, "the secure random source failed");
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.key->bytes.data(), bytes) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), bytes + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceLen + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            bytes + kNonceLen + plain.size()) == 1;
    if (!ok) return failure(ProtectFailure::Unavailable, "the cipher could not seal the secret");
    ProtectResult r;
    r.ok = true;
    r.bytes = std::move(out);
    return r;
}

ProtectResult open_for_user(std::string_view sealed) {
    if (sealed.size() < kNonceLen + kTagLen) return failure(ProtectFailure::Refused, "the protected data is truncated");
    ServiceRef service;
    if (auto failed = connect(service)) return std::move(*failed);
    Lookup key = lookup_key(service.service);
    if (key.failed) return std::move(*key.failed);
    if (!key.key) {
        return failure(ProtectFailure::Refused, "this user's keyring holds no device-key protection key");
    }
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t body = sealed.size() - kNonceLen - kTagLen;
    std::string plain(body, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    std::array<unsigned char, kTagLen> tag{};
    std::copy(in + kNonceLen + body, in + sealed.size(), tag.begin());
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.key->bytes.data(), in) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                          static_cast<int>(kAad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceLen, static_cast<int>(body)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return failure(ProtectFailure::Refused, "the protected data does not open with this user's key");
    }
    ProtectResult r;
    r.ok = true;
    r.bytes = std::move(plain);
    return r;
}

std::string_view protection_unavailable_advice() { return "start or unlock the keyring and try again"; }

}  // namespace qv::platform
