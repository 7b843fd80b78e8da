/*
 * Computes SHA-256 through CNG functions looked up at run time in bcrypt.dll. The first digest
 * resolves the entry points into one table that later digests share; each digest then opens its
 * own provider and hash object, feeds the data in chunks, finishes and frees both. A lookup or
 * hashing step that fails ends the process, so there is no error path that has to release the
 * handles.
 */
#include "platform/system/digest.hpp"

#include <windows.h>
#include <bcrypt.h>

#include "platform/system/win_util.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace qv::platform {

namespace {

void check(NTSTATUS status, const char* step) {
    if (BCRYPT_SUCCESS(status)) return;
    std::fprintf(stderr, "quarnvale: the system's SHA-256 failed (%s, status 0x%08lx)\n", step,
                 static_cast<unsigned long>(status));
    std::abort();
}

// bcrypt.dll is not one of the libraries that Windows always takes from its own folder, so it is
// loaded from there by hand rather than imported, which would find a copy beside the executable first.
struct Cng {
    decltype(&BCryptOpenAlgorithmProvider) open = nullptr;
    decltype(&BCryptCreateHash) create = nullptr;
    decltype(&BCryptHashData) hash_data = nullptr;
    decltype(&BCryptFinishHash) finish = nullptr;
    decltype(&BCryptDestroyHash) destroy = nullptr;
    decltype(&BCryptCloseAlgorithmProvider) close = nullptr;
};

const Cng& cng() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the lookups run a single time and the table is only read afterwards.
    static const Cng functions = [] {
        auto get = [](auto& slot, const char* name) {
            // The pointer type comes from the slot, which is declared from the bcrypt.h prototype,
            // so slot and signature cannot drift apart; the name string must still match the slot.
            slot = win::system_function<std::remove_reference_t<decltype(slot)>>(L"bcrypt.dll", name);
            if (slot == nullptr) {
                std::fprintf(stderr, "quarnvale: the system's bcrypt.dll lacks %s\n", name);
                std::abort();
            }
        };
        Cng f;
        get(f.open, "BCryptOpenAlgorithmProvider");
        get(f.create, "BCryptCreateHash");
        get(f.hash_data, "BCryptHashData");
        get(f.finish, "BCryptFinishHash");
        get(f.destroy, "BCryptDestroyHash");
        get(f.close, "BCryptCloseAlgorithmProvider");
        return f;
    }();
    return functions;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    const Cng& api = cng();
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    check(api.open(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0), "open");
    check(api.create(alg, &hash, nullptr, 0, nullptr, 0, 0), "create");
    // One call takes at most 4 GiB - 1 bytes.
    constexpr std::size_t kChunk = std::numeric_limits<ULONG>::max();
    // Empty data skips the loop, and finishing at once gives the digest of no bytes. For 5 GiB the
    // first pass hashes 4294967295 bytes and the second the remaining 1073741825.
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, data.size() - at);
        check(api.hash_data(hash, const_cast<PUCHAR>(data.data() + at), static_cast<ULONG>(n), 0), "data");
    }
    std::array<std::uint8_t, 32> out{};
    check(api.finish(hash, out.data(), static_cast<ULONG>(out.size()), 0), "finish");
    // The hash object goes before the provider it was created from.
    api.destroy(hash);
    api.close(alg, 0);
    return out;
}

}  // namespace qv::platform
