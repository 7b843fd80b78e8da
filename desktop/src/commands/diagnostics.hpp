// The host and installation facts the console reads first, and the check that the installed files
// belong to this build.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::commands {

inline constexpr std::string_view kAppVersion = "1.3.5";
inline constexpr std::string_view kBuildIdFileName = "quarnvale-desktop.buildid";
inline constexpr const char* kForceBuildIdEnv = "QUARNVALE_FORCE_BUILDID";

// 29 characters: 12 hex digits of the source revision, "-", YYYYMMDDTHHMMSSZ (UTC), fixed when built.
const char* built_in_build_id();

enum class InstallationStatus { Ok, Mismatch, Missing };
std::string_view installation_status_text(InstallationStatus status);

// The pure decision: `forced` is QUARNVALE_FORCE_BUILDID as read (absent when unset or not text),
// `file_content` the build-id file's text (absent when it cannot be read).
InstallationStatus decide_installation_status(const std::optional<std::string>& forced, std::string_view built_in,
                                              const std::optional<std::string>& file_content);

// Folder of the running executable; absent when it cannot be found.
std::optional<std::filesystem::path> executable_dir();

// Reads the environment and the build-id file beside the executable.
InstallationStatus check_installation_build_id();
InstallationStatus check_installation_build_id(const std::optional<std::filesystem::path>& exe_dir);

// Whether the platform's web-view runtime is installed.
bool webview_runtime_present();

struct Diagnostics {
    std::string os_version;
    bool webview2_available = false;
    bool local_runtime_available = false;
    InstallationStatus installation_status = InstallationStatus::Missing;
};

std::string serialize_diagnostics(const Diagnostics& d);

// Gathers the facts in their fixed order; the policy service is probed only when the bridge answered.
Diagnostics collect_diagnostics(const std::function<bool()>& bridge_probe, const std::function<bool()>& policy_probe);

}  // namespace qv::commands
