/*
 * Keeps a folder open as a descriptor and lists, probes and removes its entries relative to that
 * descriptor, so renaming or replacing the path later does not redirect the work. Deleting a tree
 * alternates between remove_at, which handles one entry, and empty_folder, which lists a folder
 * and calls remove_at for each name. A second descriptor, for the folder above, serves just for
 * removing the held folder itself. That last step needs the folder to be empty, so its contents
 * have to go first.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system/held_folder.hpp"

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

// O_NOFOLLOW covers the last path component alone; links earlier in a path are still followed.
// O_CLOEXEC keeps the descriptor out of programs this process starts.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

HeldFolder::Status status_from(int error) {
    switch (error) {
        case ENOENT:
            return HeldFolder::Status::Missing;
        case ELOOP:
            return HeldFolder::Status::Link;
        case ENOTDIR:
            return HeldFolder::Status::NotAFolder;
        default:
            return HeldFolder::Status::Failed;
    }
}

// Empties the folder open at `fd`; false when anything stayed.
bool empty_folder(int fd);

// Looks at the entry without following links, so a link is unlinked itself and its target stays.
// An entry that disappears between two steps gives Gone rather than Failed, since ENOENT is
// checked after each call. With folders_too false a folder is left untouched and gives Failed.
RemoveResult remove_at(int dirfd, const char* name, bool folders_too) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? RemoveResult::Gone : RemoveResult::Failed;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name, 0) == 0) return RemoveResult::Removed;
        return errno == ENOENT ? RemoveResult::Gone : RemoveResult::Failed;
    }
    if (!folders_too) return RemoveResult::Failed;
    // O_NOFOLLOW: a link put in the folder's place since the look above is refused, never entered.
    const int child = ::openat(dirfd, name, kFolderFlags);
    if (child < 0) return errno == ENOENT ? RemoveResult::Gone : RemoveResult::Failed;
    // Recursion: each level of nesting keeps one more descriptor open until its folder has been
    // emptied.
    const bool emptied = empty_folder(child);
    ::close(child);
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return errno == ENOENT ? RemoveResult::Gone : RemoveResult::Failed;
    return emptied ? RemoveResult::Removed : RemoveResult::Failed;
}

// Works on a duplicate because closedir also closes the descriptor it was given, and the caller
// still needs fd. Nothing is returned when the listing cannot be started, which differs from an
// empty list for an empty folder.
std::optional<std::vector<std::string>> names_in(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(d);  // the copy shares its position with `fd`
    // Names are copied out, as the record from readdir may be overwritten by the next call. Having
    // the full list first also means that removals do not disturb a running listing.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

bool empty_folder(int fd) {
    auto names = names_in(fd);
    if (!names) return false;
    bool ok = true;
    // One failure does not end the loop: if the second of three entries stays, the third is still
    // tried and the result is false. Gone counts as success.
    for (const auto& name : *names)
        if (remove_at(fd, name.c_str(), true) == RemoveResult::Failed) ok = false;
    return ok;
}

}  // namespace

// Accepts a single path component, so that a call relative to a folder's descriptor cannot leave
// that folder: "a" passes, while "", "..", "a/b" and "/a" do not.
bool is_entry_name(const fs::path& name) {
    const std::string& n = name.native();
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

HeldFolder HeldFolder::open(const fs::path& path) {
    HeldFolder f;
    f.path_ = path;
    const int fd = ::open(path.c_str(), kFolderFlags);
    if (fd < 0) {
        f.status_ = status_from(errno);
        return f;
    }
    f.handle_ = fd;
    f.status_ = Status::Held;
    // The folder above, through which the folder itself is removed at the end.
    fs::path parent = path.parent_path();
    // A bare name such as "logs" has an empty parent path, which open would reject; its parent is
    // the current folder.
    if (parent.empty()) parent = ".";
    // A failure here leaves the folder held and usable; remove_self is what then returns Failed.
    f.parent_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return f;
}

// Unlike open, follows a link in the last component and takes an empty path as the current folder.
// It opens no parent, so a folder held this way is not removable through remove_self.
HeldFolder HeldFolder::open_reached(const fs::path& path) {
    HeldFolder f;
    f.path_ = path;
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        f.status_ = status_from(errno);
        return f;
    }
    f.handle_ = fd;
    f.status_ = Status::Held;
    return f;
}

HeldFolder HeldFolder::open_folder(const fs::path& name) const {
    HeldFolder f;
    f.path_ = path_ / name;
    f.status_ = Status::Failed;
    if (!held() || !is_entry_name(name)) return f;
    const int fd = ::openat(static_cast<int>(handle_), name.c_str(), kFolderFlags);
    if (fd < 0) {
        f.status_ = status_from(errno);
        return f;
    }
    f.handle_ = fd;
    // A duplicate, because close() closes both descriptors: parent and child can then be closed in
    // either order.
    f.parent_ = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
    f.status_ = Status::Held;
    return f;
}

// Resetting both to -1 makes a second call harmless; status_ is left as it was.
void HeldFolder::close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (parent_ >= 0) ::close(static_cast<int>(parent_));
    handle_ = parent_ = -1;
}

// True when the owner is the effective user or root, read from the open folder rather than from
// its path.
bool HeldFolder::trusted_owner() const {
    struct stat st;
    if (!held() || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

std::optional<std::vector<fs::path>> HeldFolder::entries() const {
    if (!held()) return std::nullopt;
    auto names = names_in(static_cast<int>(handle_));
    if (!names) return std::nullopt;
    return std::vector<fs::path>(names->begin(), names->end());
}

Presence HeldFolder::contains(const fs::path& name) const {
    if (!held() || !is_entry_name(name)) return Presence::Unknown;
    struct stat st;
    // Links are not followed, so a dangling link counts as Present.
    if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

RemoveResult HeldFolder::remove(const fs::path& name) const {
    if (!held() || !is_entry_name(name)) return RemoveResult::Failed;
    return remove_at(static_cast<int>(handle_), name.c_str(), true);
}

RemoveResult HeldFolder::remove_file(const fs::path& name) const {
    if (!held() || !is_entry_name(name)) return RemoveResult::Failed;
    return remove_at(static_cast<int>(handle_), name.c_str(), false);
}

bool HeldFolder::remove_contents() const { return held() && empty_folder(static_cast<int>(handle_)); }

// Removal goes by name through the parent, so device and inode are compared first to tell whether
// the name still leads to the held folder. A path like "a/b/" has an empty filename and gives
// Failed. After Failed the folder stays held and the call can be repeated; after Removed or Gone
// it is closed.
RemoveResult HeldFolder::remove_self() {
    if (!held()) return RemoveResult::Failed;
    RemoveResult result = RemoveResult::Failed;
    const std::string name = path_.filename().native();
    struct stat mine, named;
    if (parent_ >= 0 && is_entry_name(name) && ::fstat(static_cast<int>(handle_), &mine) == 0) {
        // Only while the name still names this folder: one moved in its place stays.
        if (::fstatat(static_cast<int>(parent_), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
            result = RemoveResult::Gone;
        } else if (::unlinkat(static_cast<int>(parent_), name.c_str(), AT_REMOVEDIR) == 0) {
            result = RemoveResult::Removed;
        }
    }
    if (result != RemoveResult::Failed) {
        close();
        status_ = Status::Missing;
    }
    return result;
}

}  // namespace qv::platform
