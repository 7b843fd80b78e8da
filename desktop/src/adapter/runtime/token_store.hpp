#pragma once
// The operator token file: plain UTF-8, exactly the trimmed token, no line end. Written whole
// through a temporary file beside it and a rename; owner-only on POSIX (folder 0700, files
// 0600). Nothing is kept in memory: every call resolves the path and reads the file afresh. The
// file is kept and read only in a folder of the user's own as its path names it
// (platform/system/own_folder.hpp): a save into any other is refused with a text that says what is
// wrong and what mends it, and a read there finds no token.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/records/service_error.hpp"

namespace qv::runtime {

inline constexpr std::size_t kMaxOperatorTokenBytes = 2048;

// QUARNVALE_OPERATOR_TOKEN_FILE when set and not blank (used untrimmed); otherwise
// <application data>/com.torvelin42.quarnvale/operator-token.
std::filesystem::path operator_token_path();
// The stored token trimmed; absent when missing, unreadable, not UTF-8 or blank, or when its folder
// is not the user's own.
std::optional<std::string> read_operator_token(const std::filesystem::path& path);
ServiceStatus save_operator_token_file(const std::filesystem::path& path, std::string_view token);
// Stores `token` only when no token is stored yet; true when it wrote.
ServiceResult<bool> seed_operator_token(std::string_view token);
bool operator_token_configured();
ServiceResult<std::string> choose_operator_token(const std::optional<std::string>& stored,
                                                 const ServiceResult<std::string>& distro_read);
// The temporary file that a save writes before the rename.
std::filesystem::path operator_token_temp_path(const std::filesystem::path& path);

}  // namespace qv::runtime
