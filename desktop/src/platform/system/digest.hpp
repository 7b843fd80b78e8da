#pragma once
// Message digests from the system's crypto provider: OpenSSL on POSIX, CNG (bcrypt) on Windows.
//
//   auto digest = qv::platform::sha256(std::span(bytes));   // 32 bytes
#include <array>
#include <cstdint>
#include <span>

namespace qv::platform {

// SHA-256 of `data`. The providers fail only on a broken installation (no SHA-256 algorithm, no
// memory); the process then ends with a line on standard error rather than return a wrong digest.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

}  // namespace qv::platform
