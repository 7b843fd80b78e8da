#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/system/fs.hpp"

namespace qv::platform {

bool exists_nofollow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

PathKind path_kind(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Unknown;
    if (S_ISREG(st.st_mode)) return PathKind::File;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    return PathKind::Other;
}

bool create_private_dirs(const std::filesystem::path& dir, std::error_code& error) {
    error.clear();
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return true;
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !create_private_dirs(parent, error)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    const int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(dir, ec)) return true;
    error.assign(err == EEXIST ? ENOTDIR : err, std::generic_category());
    return false;
}

bool create_private_dirs(const std::filesystem::path& dir) {
    std::error_code error;
    return create_private_dirs(dir, error);
}

bool write_private_file(const std::filesystem::path& path, std::string_view data, std::error_code& error) {
    error.clear();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    // The mode given to open only applies to a new file; an existing one is narrowed too.
    bool ok = ::fchmod(fd, 0600) == 0;
    if (!ok) error.assign(errno, std::generic_category());
    std::size_t off = 0;
    while (ok && off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            error.assign(n < 0 ? errno : EIO, std::generic_category());
        } else {
            off += static_cast<std::size_t>(n);
        }
    }
    // On disk before the caller renames it over the old file, so a power failure cannot leave an
    // empty file where the old content stood.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error.assign(errno, std::generic_category());
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error.assign(errno, std::generic_category());
    }
    return ok;
}

bool write_private_file(const std::filesystem::path& path, std::string_view data) {
    std::error_code error;
    return write_private_file(path, data, error);
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    error.clear();
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error.assign(errno, std::generic_category());
    return false;
}

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    out.clear();
    char buf[16384];
    std::error_code ec;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = {errno, std::generic_category()};
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ec;
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

bool remove_empty_dir(const std::filesystem::path& path) { return ::rmdir(path.c_str()) == 0; }

bool is_link_nofollow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_absolute_path(const std::filesystem::path& path) { return path.is_absolute(); }

bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

bool is_dir_nofollow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qv::platform
