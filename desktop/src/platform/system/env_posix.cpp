#include "platform/system/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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

std::filesystem::path default_user_app_data_dir() {
    if (auto x = env_var("XDG_CONFIG_HOME"); x && !x->empty() && std::filesystem::path(*x).is_absolute())
        return std::filesystem::path(*x);
    if (auto h = env_var("HOME"); h && !h->empty()) return std::filesystem::path(*h) / ".config";
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return std::filesystem::path(pw->pw_dir) / ".config";
    // No folder of the user's is known (an account without an entry, as in a container run with an
    // arbitrary uid): one named after the account in the shared temporary folder, which is judged
    // like every other folder of the program's state and so refused when another account holds it.
    return temp_dir() / (std::string(kSharedFallbackPrefix) + std::to_string(::geteuid()));
}

std::filesystem::path default_program_data_dir() { return std::filesystem::path("/var/lib"); }

}  // namespace qv::platform
