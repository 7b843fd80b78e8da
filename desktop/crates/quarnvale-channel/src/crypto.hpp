// Include root: desktop/crates/quarnvale-channel/src.
// The library's one doorway to its crypto provider (digests, randomness, keys, X.509).
// Everything else in the library, TLS set-up aside, goes through here, so that a change
// of provider touches this file and crypto.cpp only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fault.hpp"

namespace qv::channel::crypto {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data);

// Fills `out` from the secure random source; false only when the source fails.
bool random_bytes(std::span<std::uint8_t> out);

// The DER SubjectPublicKeyInfo of one strict DER certificate (nothing may follow it).
// Failure: the X.509 layer's description.
Result<Bytes, std::string> certificate_spki_der(std::span<const std::uint8_t> der);

struct KeyPairDer {
  Bytes spki;   // SubjectPublicKeyInfo
  Bytes pkcs8;  // PKCS#8 PrivateKeyInfo
};

// A fresh ECDSA P-256 key pair. Failure: the generator's description.
Result<KeyPairDer, std::string> generate_p256_keypair();

// The description of the provider's most recent error (and clears its queue).
std::string last_error_text(std::string_view fallback);

}  // namespace qv::channel::crypto
