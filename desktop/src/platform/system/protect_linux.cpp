// Linux half of the per-user data protection: one random 256-bit wrapping key per user, kept in the
// Secret Service under a fixed schema, and AES-256-GCM with it. A sealed value is
// nonce (12 bytes) || ciphertext || tag (16 bytes); the version label is authenticated with it.
#include "platform/system/protect.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>

namespace qv::platform {

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kAad = "quarnvale device key v1";
constexpr const char* kAttribute = "application";
constexpr const char* kAttributeValue = "quarnvale device keys";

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

// Looks the key up; nullopt without error text when the keyring holds none.
struct Lookup {
    std::optional<WrappingKey> key;
    std::optional<ProtectResult> failed;
};

Lookup lookup_key() {
    GError* error = nullptr;
    gchar* stored = secret_password_lookup_sync(wrapping_key_schema(), nullptr, &error, kAttribute,
                                                kAttributeValue, nullptr);
    Lookup out;
    if (error != nullptr) {
        out.failed = failure(ProtectFailure::Unavailable, "the Secret Service is not reachable: " + take_message(error));
        return out;
    }
    if (stored == nullptr) return out;
    WrappingKey key;
    const bool ok = from_hex(stored, key);
    secret_password_free(stored);
    if (!ok) {
        out.failed = failure(ProtectFailure::Refused, "the keyring's device-key protection key is malformed");
        return out;
    }
    out.key = key;
    return out;
}

// The user's key, made and stored on first use. Two processes racing here both store; reading the
// key back afterwards makes both use whichever was stored last.
Lookup lookup_or_create_key() {
    Lookup found = lookup_key();
    if (found.key || found.failed) return found;
    WrappingKey fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
        found.failed = failure(ProtectFailure::Unavailable, "the secure random source failed");
        return found;
    }
    std::string hex = to_hex(fresh.bytes.data(), fresh.bytes.size());
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(wrapping_key_schema(), SECRET_COLLECTION_DEFAULT,
                                                       "Quarnvale Desktop device key protection", hex.c_str(),
                                                       nullptr, &error, kAttribute, kAttributeValue, nullptr);
    OPENSSL_cleanse(hex.data(), hex.size());
    if (!stored || error != nullptr) {
        found.failed = failure(ProtectFailure::Unavailable,
                               "the Secret Service did not keep the device-key protection key: " + take_message(error));
        return found;
    }
    found = lookup_key();
    if (!found.key && !found.failed) {
        found.failed = failure(ProtectFailure::Unavailable, "the Secret Service lost the device-key protection key");
    }
    return found;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

ProtectResult seal_for_user(std::string_view plain) {
    Lookup key = lookup_or_create_key();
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
    Lookup key = lookup_key();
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

}  // namespace qv::platform
