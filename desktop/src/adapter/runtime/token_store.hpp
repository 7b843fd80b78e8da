#pragma once
// The operator token file: plain UTF-8, exactly the trimmed token, no line end. Written whole
// through a temporary file of the save's own beside it and a rename, so that a reader sees the old
// token or the new one whole; owner-only on POSIX (folder 0700, files 0600). Nothing is kept in
// memory: every call resolves the path and reads the file afresh. The file is kept and read only
// in a folder of the user's own as its path names it (platform/system/own_folder.hpp): a save into
// any other is refused with a text that says what is wrong and what mends it, and a read there
// finds no token.
//
//   auto path = qv::runtime::operator_token_path();
//   if (auto saved = qv::runtime::save_operator_token_file(path, " tok \n"); !saved) show(saved.error());
//   auto token = qv::runtime::read_operator_token(path);   // "tok"
//
// Writers (a save, and a seed from its read through its write) hold the token's lock
// ("<token file>.lock", shared by every process of the program: two windows, the headless tool),
// waiting at most 5 s for it; readers take none. Under the lock a save first removes the temporary
// files that saves cut short (a killed process) left behind.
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
// Stores `token` only when surely no token is stored yet (nothing at the file's name, or a blank or
// invalid token there); true when it wrote, false when a token is stored. A file that cannot be read
// is left as it is: the error says why, and a later seed may try again.
ServiceResult<bool> seed_operator_token(std::string_view token);
bool operator_token_configured();
ServiceResult<std::string> choose_operator_token(const std::optional<std::string>& stored,
                                                 const ServiceResult<std::string>& distro_read);

// The lock file beside the token file: its path with ".lock" appended.
std::filesystem::path operator_token_lock_path(const std::filesystem::path& path);
// Whether the file name `name` beside the token file at `path` is a save's temporary file: the
// token file's name with a point, 16 hex digits and ".quarnvale-tmp" appended, or the one name
// that saves of earlier versions shared (its extension replaced by "quarnvale-tmp").
bool is_operator_token_temp_name(const std::filesystem::path& path, const std::filesystem::path& name);

}  // namespace qv::runtime
