#pragma once
// The installer's own wsl.exe runner and output decoder. Same rules and texts as the
// desktop's runner; failures are the installer's service error.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wsl/errors.hpp"

namespace qv::installer {

inline constexpr std::string_view kDistro = "quarnvale-ubuntu";
// The runner's WslUnavailable texts: no wsl.exe at all, and one there that could not be started.
inline constexpr std::string_view kWslNotInstalled = "wsl is not installed on this host";
inline constexpr std::string_view kWslNotStarted = "wsl could not be started on this host";

struct WslOutput {
    std::string out;
    std::string err;
    std::int32_t exit_code = 0;
    // The stream went on past what the runner keeps (platform::kKeptOutputBytes): only its
    // beginning is here.
    bool out_cut = false;
    bool err_cut = false;
};
struct WslTimedOut {};
using WslRunResult = std::variant<WslOutput, WslTimedOut, InstallerServiceError>;

WslRunResult run_wsl(const std::vector<std::string>& args, std::chrono::duration<double> timeout);
std::string decode_output(std::string_view bytes);
// Whether a decoded "--list --verbose" listing holds a row naming `distro`.
bool distro_listed(std::string_view listing, std::string_view distro);

}  // namespace qv::installer
