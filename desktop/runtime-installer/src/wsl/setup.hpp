#pragma once
// The local runtime's state root, its setup record (written by the setup program, only read
// here) and the install state reported to the console.
//
//   auto state = qv::installer::install_state(present, qv::installer::Listed::Stopped);
//   std::string json = qv::installer::setup_status_json({state, present});
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "adapter/records/expected.hpp"
#include "adapter/records/json_reader.hpp"

namespace qv::installer {

inline constexpr std::string_view kPartialInstallMessage =
    "a WSL distro named quarnvale-ubuntu is registered but has no Quarnvale setup record (partial install). "
    "Uninstall the Quarnvale runtime and retry.";

// <program data>/quarnvale; a PROGRAMDATA that is not an absolute path counts as unset.
std::filesystem::path state_root();
std::filesystem::path distro_install_dir();
std::filesystem::path setup_json_path();
std::filesystem::path bundle_cache_dir();

struct SetupJson {
    std::string bundle_version;
    std::string distro;
    std::string repo_commit;
    std::string provisioned_at;
    friend bool operator==(const SetupJson&, const SetupJson&) = default;
};

Expected<SetupJson, ReadError> parse_setup_json(std::string_view bytes);
// The record, or nothing for any problem (missing, unreadable, malformed, empty distro).
std::optional<SetupJson> read_setup_json(const std::filesystem::path& path);

struct NotInstalled {
    friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
};
struct Installed {
    std::string bundle_version;
    std::string distro;
    friend bool operator==(const Installed&, const Installed&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
using InstallState = std::variant<NotInstalled, Installed, Failed>;

enum class Listed { Running, Stopped, NotListed };

InstallState install_state(bool wsl_present, Listed listed);
std::string serialize_install_state(const InstallState& state);

struct SetupStatus {
    InstallState state;
    bool engine_present = false;
};
std::string setup_status_json(const SetupStatus& status);

}  // namespace qv::installer
