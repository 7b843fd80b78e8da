#include "platform/system/protect.hpp"

#include "platform/system/win_util.hpp"

#include <wincrypt.h>

namespace qv::platform {
namespace {

ProtectResult failure(ProtectFailure kind, const char* what, DWORD error) {
    ProtectResult r;
    r.error = {kind, std::string(what) + ": " + win::error_text(error)};
    return r;
}

// Bytes the system could not open: sealed by another user or machine, or altered since.
bool refused(DWORD error) {
    return error == ERROR_INVALID_DATA || error == static_cast<DWORD>(NTE_BAD_DATA) ||
           error == static_cast<DWORD>(NTE_BAD_KEY_STATE) || error == static_cast<DWORD>(NTE_BAD_SIGNATURE) ||
           error == ERROR_INVALID_PARAMETER;
}

DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(bytes.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return b;
}

}  // namespace

// User scope (no CRYPTPROTECT_LOCAL_MACHINE): only the same user can open the bytes again. No key
// is made here, so the creation lock is not needed.
ProtectResult seal_for_user(std::string_view plain, const std::filesystem::path&) {
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return failure(ProtectFailure::Unavailable, "the system's data protection could not seal the secret",
                       GetLastError());
    ProtectResult r;
    r.ok = true;
    r.bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return r;
}

ProtectResult open_for_user(std::string_view sealed) {
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        DWORD error = GetLastError();
        return failure(refused(error) ? ProtectFailure::Refused : ProtectFailure::Unavailable,
                       "the system's data protection could not open the sealed secret", error);
    }
    ProtectResult r;
    r.ok = true;
    r.bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return r;
}

}  // namespace qv::platform
