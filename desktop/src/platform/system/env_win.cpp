#include "platform/system/env.hpp"

#include "platform/system/win_util.hpp"

#include <sddl.h>
#include <shlobj.h>

#include <vector>

namespace qv::platform {

std::optional<std::string> env_var(const char* name) {
    const std::wstring wide_name = win::widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return win::narrow(value);
        }
        value.assign(n, L'\0');  // too small: n counts the terminating NUL
    }
}

std::filesystem::path temp_dir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

std::filesystem::path default_user_app_data_dir() {
    // The folder APPDATA normally names, from the user's profile; never the temporary folder while
    // the shell knows the profile, since the folder holds a secret.
    PWSTR known = nullptr;
    std::filesystem::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &known)) && known)
        out = std::filesystem::path(known);
    if (known) CoTaskMemFree(known);
    if (!out.empty()) return out;
    // No profile folder is known: one named after the account (its SID) in the temporary folder,
    // which may be shared; it is judged like every other folder of the program's state.
    std::wstring sid = L"unknown";
    std::vector<unsigned char> user = win::current_user_sid();
    LPWSTR text = nullptr;
    if (!user.empty() && ConvertSidToStringSidW(user.data(), &text)) sid = text;
    if (text) LocalFree(text);
    return temp_dir() / (win::widen(kSharedFallbackPrefix) + sid);
}

std::filesystem::path default_program_data_dir() { return std::filesystem::path(L"C:\\ProgramData"); }

}  // namespace qv::platform
