// Include root: desktop/crates/quarnvale-channel/src.
// Key fingerprints: the first 16 bytes of SHA-256 over a DER SubjectPublicKeyInfo,
// as 32 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fault.hpp"

namespace qv::channel {

std::string spki_fingerprint(std::span<const std::uint8_t> spki_der);

// Fails with InvalidKeyMaterial when the bytes are not exactly one certificate.
Result<std::string> certificate_fingerprint(std::span<const std::uint8_t> certificate_der);

// The fingerprint of the first CERTIFICATE section; InvalidKeyMaterial otherwise.
Result<std::string> certificate_pem_fingerprint(std::string_view pem);

// The fingerprint of exactly one "PUBLIC KEY" block; InvalidPublicKey otherwise.
Result<std::string> public_key_pem_fingerprint(std::string_view pem);

// Removes tab, line feed, form feed, carriage return, space and colon bytes.
std::string strip_fingerprint_separators(std::string_view text);

// The canonical form of an operator-typed fingerprint; InvalidFingerprint carries the input unchanged.
Result<std::string> normalize_fingerprint(std::string_view text);

}  // namespace qv::channel
