#pragma once
// Environment variables and the well-known folders.
//
// Linux stands in for Windows here: APPDATA and PROGRAMDATA are honoured when set; without
// them the per-user application-data folder is $XDG_CONFIG_HOME or ~/.config (on Windows the
// profile's AppData\Roaming; never the shared temporary folder while a profile is known, since it
// holds secrets) and the program-data folder is /var/lib.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

// The variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

std::filesystem::path temp_dir();
// APPDATA when set and valid (taken unchanged, even empty); otherwise the platform default.
std::filesystem::path user_app_data_dir();
// PROGRAMDATA when set, valid and absolute; otherwise the platform default.
std::filesystem::path program_data_dir();
std::filesystem::path default_program_data_dir();

}  // namespace qv::platform
