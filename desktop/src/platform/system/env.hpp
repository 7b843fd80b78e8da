#pragma once
// Environment variables and the well-known folders.
//
// APPDATA and PROGRAMDATA are honoured when set. Without them the per-user application-data folder
// is, on Windows, the user's roaming application-data folder as the shell knows it and, on Linux,
// $XDG_CONFIG_HOME or ~/.config (never the shared temporary folder, since it holds a secret); the
// program-data folder is C:\ProgramData on Windows and /var/lib on Linux. Values are UTF-8; on
// Windows they are read through the wide-character API.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

// The variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

std::filesystem::path temp_dir();
// APPDATA when set and valid (taken unchanged, even empty); otherwise the platform default.
std::filesystem::path user_app_data_dir();
std::filesystem::path default_user_app_data_dir();
// PROGRAMDATA when set, valid and absolute; otherwise the platform default.
std::filesystem::path program_data_dir();
std::filesystem::path default_program_data_dir();

}  // namespace qv::platform
