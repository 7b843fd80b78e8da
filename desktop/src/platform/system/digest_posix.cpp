/*
 * Hashes the data with one EVP_Digest call and aborts unless OpenSSL reports both success and a
 * length of exactly 32 bytes.
 */
#include "platform/system/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace qv::platform {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
        std::fputs("quarnvale: the system's SHA-256 failed\n", stderr);
        std::abort();
    }
    return out;
}

}  // namespace qv::platform
