#pragma once
// The trusted image-signing key and the check of SHA256SUMS.asc, a detached OpenPGP signature
// over SHA256SUMS.
//
// The key is not built in: the installation places its ASCII-armoured public key beside the
// executable, under kSigningKeyFileName. Without that file every image operation fails.
//
//   auto key = qv::silo_images::read_signing_key(qv::silo_images::signing_key_path());
//   if (!key) return fail(key.error());
//   auto ok = qv::silo_images::verify_checksum_signature(*key, sums_text, asc_text, unix_now);
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "adapter/records/expected.hpp"

namespace qv::silo_images {

inline constexpr std::string_view kSigningKeyFileName = "quarnvale-image-signing.asc";
inline constexpr std::string_view kFutureSignatureText =
    "the signature in SHA256SUMS.asc is dated in the future; check this computer's date and time";

// The key file beside the running executable (or in the working folder when that is unknown).
std::filesystem::path signing_key_path();

struct SigningKey {
    std::filesystem::path path;  // where it was read, for messages
    std::string armored;
};

// Reads the key file whole; a missing, unreadable or oversized file fails with a text naming it.
// Whether it holds a usable key is learnt when it is used.
Expected<SigningKey, std::string> read_signing_key(const std::filesystem::path& path);

// Succeeds when at least one signature in `signature` is a good signature over `data` by a key
// of `key` that is valid at `now_unix` (neither expired nor revoked), made with a strong hash.
// Otherwise fails with the reason of the first signature (or why none could be read).
Expected<void, std::string> verify_checksum_signature(const SigningKey& key, std::string_view data,
                                                      std::string_view signature, std::uint64_t now_unix);

}  // namespace qv::silo_images
