#pragma once
// Environment variables and the well-known folders.
//
// APPDATA and PROGRAMDATA are honoured when set. Without them the per-user application-data folder
// is, on Windows, the user's roaming application-data folder as the shell knows it and, on Linux,
// $XDG_CONFIG_HOME or ~/.config (of $HOME, else of the account's entry). Only when none of these is
// known is it a folder named after the account in the temporary folder ("quarnvale-<uid>", on
// Windows "quarnvale-<SID>"), never the shared temporary folder itself, since it holds a secret and
// the paired runtimes; like every folder of the program's state it is judged before use
// (own_folder.hpp), so one that another account holds there is refused. The program-data folder is
// C:\ProgramData on Windows and /var/lib on Linux. Values are UTF-8; on Windows they are read
// through the wide-character API.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// The name of the per-user folder in the temporary folder, before the account's uid or SID.
inline constexpr std::string_view kSharedFallbackPrefix = "quarnvale-";
// The name of the program's own folder in the per-user folders.
inline constexpr std::string_view kProgramFolderName = "com.torvelin42.quarnvale";

// The variable's value; absent when unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

std::filesystem::path temp_dir();
// APPDATA when set and valid (taken unchanged, even empty); otherwise the platform default.
std::filesystem::path user_app_data_dir();
std::filesystem::path default_user_app_data_dir();
// The program's folder in user_app_data_dir(), where its per-user state lies.
std::filesystem::path program_app_data_dir();
// PROGRAMDATA when set, valid and absolute; otherwise the platform default.
std::filesystem::path program_data_dir();
std::filesystem::path default_program_data_dir();

}  // namespace qv::platform
