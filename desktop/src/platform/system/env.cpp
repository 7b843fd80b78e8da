#include "platform/system/env.hpp"

#include <cstdlib>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif
#include <system_error>

#include "platform/system/text.hpp"

namespace qv::platform {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string s(v);
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    if (ec) return "/tmp";
    return p;
}

std::filesystem::path user_app_data_dir() {
    if (auto v = env_var("APPDATA")) return std::filesystem::path(*v);
#ifdef _WIN32
    // The roaming folder of the user's profile; the shared temporary folder would expose the secrets.
    if (auto p = env_var("USERPROFILE"); p && !p->empty()) return std::filesystem::path(*p) / "AppData" / "Roaming";
    return temp_dir();
#else
    if (auto x = env_var("XDG_CONFIG_HOME"); x && !x->empty() && std::filesystem::path(*x).is_absolute())
        return std::filesystem::path(*x);
    if (auto h = env_var("HOME"); h && !h->empty()) return std::filesystem::path(*h) / ".config";
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return std::filesystem::path(pw->pw_dir) / ".config";
    return temp_dir();
#endif
}

std::filesystem::path default_program_data_dir() {
#ifdef _WIN32
    return std::filesystem::path("C:\\ProgramData");
#else
    return std::filesystem::path("/var/lib");
#endif
}

std::filesystem::path program_data_dir() {
    if (auto v = env_var("PROGRAMDATA")) {
        std::filesystem::path p(*v);
        if (p.is_absolute()) return p;
    }
    return default_program_data_dir();
}

}  // namespace qv::platform
