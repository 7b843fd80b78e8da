#include "platform/system/digest.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qv::platform {

namespace {

void check(NTSTATUS status, const char* step) {
    if (BCRYPT_SUCCESS(status)) return;
    std::fprintf(stderr, "quarnvale: the system's SHA-256 failed (%s, status 0x%08lx)\n", step,
                 static_cast<unsigned long>(status));
    std::abort();
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    check(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "open");
    check(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0), "create");
    // One call takes at most 4 GiB - 1 bytes.
    constexpr std::size_t kChunk = std::numeric_limits<ULONG>::max();
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, data.size() - at);
        check(BCryptHashData(hash, const_cast<PUCHAR>(data.data() + at), static_cast<ULONG>(n), 0), "data");
    }
    std::array<std::uint8_t, 32> out{};
    check(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0), "finish");
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    return out;
}

}  // namespace qv::platform
