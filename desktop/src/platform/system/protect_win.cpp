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

// crypt32.dll is not one of the libraries that Windows always takes from its own folder, so it is
// loaded from there by hand rather than imported, which would find a copy beside the executable first.
decltype(&CryptProtectData) protect_data() {
    static const auto f = win::system_function<decltype(&CryptProtectData)>(L"crypt32.dll", "CryptProtectData");
    return f;
}
decltype(&CryptUnprotectData) unprotect_data() {
    static const auto f = win::system_function<decltype(&CryptUnprotectData)>(L"crypt32.dll", "CryptUnprotectData");
    return f;
}

ProtectResult no_library(const char* what) {
    ProtectResult r;
    r.error = {ProtectFailure::Unavailable, std::string(what) + ": the system's crypt32.dll cannot be loaded"};
    return r;
}

DATA_BLOB blob_of(std::string_view bytes) {
    DATA_BLOB b;
    b.cbData = static_cast<DWORD>(bytes.size());
    b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return b;
}

}  // namespace

// User scope (no CRYPTPROTECT_LOCAL_MACHINE): only the same user can open the bytes again, on any
// machine that a roaming profile takes the user's keys to.
ProtectResult seal_for_user(std::string_view plain) {
    const auto seal = protect_data();
    if (seal == nullptr) return no_library("the system's data protection could not seal the secret");
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{};
    if (!seal(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return failure(ProtectFailure::Unavailable, "the system's data protection could not seal the secret",
                       GetLastError());
    ProtectResult r;
    r.ok = true;
    r.bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return r;
}

ProtectResult open_for_user(std::string_view sealed) {
    const auto open = unprotect_data();
    if (open == nullptr) return no_library("the system's data protection could not open the sealed secret");
    DATA_BLOB in = blob_of(sealed);
    DATA_BLOB out{};
    if (!open(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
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

// The data protection needs the user's profile and keys loaded (a roaming profile, a domain that
// answers): nothing of the program's own to start.
std::string_view protection_unavailable_advice() {
    return "try again once this user's profile and its keys are available";
}

}  // namespace qv::platform
