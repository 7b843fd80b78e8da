#pragma once
// File-system helpers for removing runtime state safely.
#include <filesystem>

namespace qv::platform {

enum class RemoveResult { Removed, Gone, Failed };

// Removes `path` and, for a real folder, everything below it. Symbolic links are removed
// themselves and never followed, so nothing outside `path` is touched. Gone: nothing was there.
RemoveResult remove_tree_nofollow(const std::filesystem::path& path);
// Whether anything (a link included) exists at `path`.
bool exists_nofollow(const std::filesystem::path& path);

}  // namespace qv::platform
