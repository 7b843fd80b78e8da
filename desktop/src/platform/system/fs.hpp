#pragma once
// File-system helpers for owner-only state and for removing runtime state safely.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qv::platform {

enum class RemoveResult { Removed, Gone, Failed };

// Removes `path` and, for a real folder, everything below it. Symbolic links are removed
// themselves and never followed, so nothing outside `path` is touched. Gone: nothing was there.
RemoveResult remove_tree_nofollow(const std::filesystem::path& path);
// Whether anything (a link included) exists at `path`.
bool exists_nofollow(const std::filesystem::path& path);

// Creates every missing folder of `dir`, each owner-only; true when `dir` is a folder after.
bool create_private_dirs(const std::filesystem::path& dir);
// Writes `data` to `path` as an owner-only file, truncating it; never follows a link at `path`.
bool write_private_file(const std::filesystem::path& path, std::string_view data);
// The same two, with the system's error when they fail.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& error);
bool write_private_file(const std::filesystem::path& path, std::string_view data, std::error_code& error);
// Removes the file (or link) at `path`; false when nothing was removed.
bool remove_file(const std::filesystem::path& path);
// Removes the folder at `path` when it is empty; false otherwise.
bool remove_empty_dir(const std::filesystem::path& path);
// Whether `path` itself is a symbolic link / a real folder (a link to a folder is not one).
bool is_link_nofollow(const std::filesystem::path& path);
bool is_dir_nofollow(const std::filesystem::path& path);

}  // namespace qv::platform
