#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/fs.hpp"

namespace qv::platform {
namespace {

// Empties the folder open at `dirfd` (which it closes); false when anything stayed.
bool empty_dir(int dirfd) {
    DIR* d = ::fdopendir(dirfd);
    if (d == nullptr) {
        ::close(dirfd);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    bool ok = true;
    int fd = ::dirfd(d);
    for (const auto& name : names) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !empty_dir(child)) ok = false;
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    ::closedir(d);
    return ok;
}

}  // namespace

bool exists_nofollow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

RemoveResult remove_tree_nofollow(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? RemoveResult::Gone : RemoveResult::Failed;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? RemoveResult::Removed : RemoveResult::Failed;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return RemoveResult::Failed;
    bool emptied = empty_dir(fd);
    if (::rmdir(path.c_str()) != 0) return RemoveResult::Failed;
    return emptied ? RemoveResult::Removed : RemoveResult::Failed;
}

}  // namespace qv::platform
