#pragma once
// File-system helpers for owner-only state and for removing runtime state safely.
//
// Paths and texts meet only through utf8_path() and path_text(): the program's texts are UTF-8,
// while a Windows path holds UTF-16 and its narrow conversions use the ANSI code page.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qv::platform {

std::filesystem::path utf8_path(std::string_view text);
// The path as UTF-8 text, as the system displays it.
std::string path_text(const std::filesystem::path& path);

enum class RemoveResult { Removed, Gone, Failed };
enum class Presence { Present, Absent, Unknown };
enum class PathKind { Missing, File, Folder, Other, Unknown };

// What `path` names, links followed (a link that leads nowhere is Missing). Unknown: the system could
// not tell (no access on the way, a name it cannot take), which is neither there nor missing.
PathKind path_kind(const std::filesystem::path& path);

// Removes `path` and, for a real folder, everything below it, relative to held folders
// (held_folder.hpp). Links (symbolic links; on Windows every reparse point, junctions included) are
// removed themselves and never followed, so nothing outside `path` is touched. Gone: nothing was there.
RemoveResult remove_tree_nofollow(const std::filesystem::path& path);
// Whether anything (a link included) exists at `path`.
bool exists_nofollow(const std::filesystem::path& path);

// Makes the folders of `dir` that are missing, each owner-only, and tells whether `dir` is then a
// folder of the user's own as its path names it (own_folder.hpp): one of another account's, one
// that others may change or one reached through something that they may change is refused (a
// FolderTrust error), and nothing is made below a folder that was not judged. The mode or access
// list of a folder that was already there is never changed. judge_own_folder says the same with a
// text that names what is wrong and what mends it.
bool create_private_dirs(const std::filesystem::path& dir);
// Writes `data` to `path` as an owner-only file (mode 0600; on Windows a protected access list
// granting only the current user), replacing what it held; never follows a link at `path`.
bool write_private_file(const std::filesystem::path& path, std::string_view data);
// The same two, with the system's error when they fail.
bool create_private_dirs(const std::filesystem::path& dir, std::error_code& error);
bool write_private_file(const std::filesystem::path& path, std::string_view data, std::error_code& error);
// Moves the file `from` over `to`, replacing a file there (a read-only one too), in one step: a
// reader sees the old file or the new one whole, and one that has the old file open goes on reading
// it. The new file's bytes are on disk before (write_private_file flushes them); the move itself
// reaches the disk with the file system's journal, which may be a moment after this returns, so a
// power loss right after may bring the old file back, never a part of either. On Windows a move
// refused because another handle is in the way (one that does not share delete access) is tried
// again for about half a second.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);
// Reads the whole file into `out`; on failure an errno-style code of the generic category. Every
// reader of a file that saves replace goes through here: on Windows it shares delete access, so
// that a save is never refused because of it.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out);
// What read_regular_file found in place of a regular file of at most `limit` bytes.
enum class ReadRefusal { None, NotRegular, TooLarge };
struct RegularRead {
    std::error_code error;  // the system's error (ENOENT when nothing is there, EISDIR for a folder)
    ReadRefusal refusal = ReadRefusal::None;
    bool ok() const { return !error && refusal == ReadRefusal::None; }
};
// Reads the file at `path` (a link is followed) whole into `out` when it is a regular file of at
// most `limit` bytes. Anything else (a FIFO, a device, a socket) is refused without being read or
// waited on, and so is a file that is, or grows while being read, larger than `limit`. Shares
// delete access on Windows, as read_whole_file does.
RegularRead read_regular_file(const std::filesystem::path& path, std::size_t limit, std::string& out);
// The names of the entries of the folder `dir` ("." and ".." left out), in no particular order.
std::error_code list_folder(const std::filesystem::path& dir, std::vector<std::filesystem::path>& names);
// A temporary name beside `path` that no other save (of any process) uses: `path` with a point,
// 16 random hexadecimal digits, a point and `extension` appended.
//   unique_temp_path_beside("d/remote-runtimes.json", "tmp") == "d/remote-runtimes.json.3f09a1c4b2d87e65.tmp"
std::filesystem::path unique_temp_path_beside(const std::filesystem::path& path, std::string_view extension);
// Whether the file name `name` is one that unique_temp_path_beside gives `path` (compared as the
// file system compares names).
bool is_unique_temp_name_of(const std::filesystem::path& path, const std::filesystem::path& name,
                            std::string_view extension);
namespace detail {
// The name unique_temp_path_beside makes from `tag` (its OS halves supply the random tag).
std::filesystem::path tagged_temp_path(const std::filesystem::path& path, std::uint64_t tag, std::string_view extension);
}  // namespace detail
// Whether two paths are one name as the file system compares names: case-blind on Windows,
// byte for byte elsewhere.
bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b);
// The temporary file that a save of `path` writes first, beside it: `path` with its extension
// replaced by `extension` (added when it has none), or with `extension` appended when the first
// would name `path` itself (a file already named *.<extension>, in any case on Windows).
//   temp_path_beside("d/remote-runtimes.json", "tmp") == "d/remote-runtimes.tmp"
std::filesystem::path temp_path_beside(const std::filesystem::path& path, std::string_view extension);
// Removes the file (or link) at `path`; false when nothing was removed. On Windows a read-only
// file goes too, and its other hard links keep the attribute.
bool remove_file(const std::filesystem::path& path);
// Removes the folder at `path` when it is empty; false otherwise.
bool remove_empty_dir(const std::filesystem::path& path);
// Whether `path` itself is a link (on Windows any reparse point) / a real folder (a link to a
// folder is not one).
bool is_link_nofollow(const std::filesystem::path& path);
bool is_dir_nofollow(const std::filesystem::path& path);
// Whether `path` names the same place from any current folder: on Windows a drive with its root
// folder, or a share (\\server\share\...); elsewhere a path from the root.
bool is_absolute_path(const std::filesystem::path& path);

}  // namespace qv::platform
