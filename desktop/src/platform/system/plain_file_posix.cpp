/*
 * Creates, opens, reads, writes and renames files through POSIX descriptors, taking each name
 * relative to a folder's descriptor or, for the plain path calls, to the current directory. Both
 * forms of creating and opening end in the same two helpers, which expect `error` to be clear
 * already and hand back an object that owns the descriptor. Bytes then go through that object, and
 * a caller that replaces a file writes, syncs and closes the new one before renaming it over the
 * old. Failures come back as generic errno codes, never as exceptions of their own.
 */
#include "platform/system/plain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qv::platform {

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// The folder's descriptor for a call on `name` inside it, or -1 with EINVAL set in `error`.
int folder_fd(const HeldFolder& dir, const std::filesystem::path& name, std::error_code& error) {
    // Cleared here on behalf of the calls that take a held folder, since the helpers they go on to
    // set `error` only on failure.
    error.clear();
    if (dir.native_handle() < 0 || !is_entry_name(name)) {
        error = errno_code(EINVAL);
        return -1;
    }
    return static_cast<int>(dir.native_handle());
}

bool writable_by_group_or_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

std::optional<PlainFile> PlainFile::create_at(std::intptr_t dirfd, const char* name, std::error_code& error) {
    const int at = static_cast<int>(dirfd);
    // Only the name goes: a link's target and a hard link's other names keep their bytes.
    if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) {
        // Kept before fstatat, which may overwrite errno. The lookup is needed because systems
        // differ in what unlinking a folder reports: EISDIR on Linux, EPERM by POSIX.
        const int e = errno;
        struct stat st;
        const bool folder = ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        error = errno_code(folder ? EISDIR : e);
        return std::nullopt;
    }
    const int fd = ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno_code(errno);
        return std::nullopt;
    }
    // From here the object owns the descriptor, so each early return closes it; the errno is
    // copied into `error` before that close can change it.
    PlainFile file(fd);
    // Owner-only whatever the umask, which may only have taken bits away.
    if (::fchmod(fd, 0600) != 0) {
        error = errno_code(errno);
        return std::nullopt;
    }
    return file;
}

std::optional<PlainFile> PlainFile::open_at(std::intptr_t dirfd, const char* name, std::error_code& error) {
    // Non-blocking, so that a pipe planted at the name cannot hold the open; it is refused below.
    const int fd = ::openat(static_cast<int>(dirfd), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno_code(errno);
        return std::nullopt;
    }
    PlainFile file(fd);
    struct stat st;
    // The first fault found wins, so the order matters: a folder commonly has a link count of 2 or
    // more and would be reported as EMLINK if the count were tested before the type.
    if (::fstat(fd, &st) != 0) error = errno_code(errno);
    else if (S_ISDIR(st.st_mode)) error = errno_code(EISDIR);
    else if (!S_ISREG(st.st_mode)) error = errno_code(EINVAL);
    // No name at all (0) is a file that a save replaced after the open: whole, as it was.
    else if (st.st_nlink > 1) error = errno_code(EMLINK);
    // Another account could change the bytes after they were checked.
    else if (st.st_uid != ::geteuid() || writable_by_group_or_others(st)) error = errno_code(EPERM);
    // Tells a refusal from success by `error` alone, so a stale code left by the caller would
    // refuse a good file.
    if (error) return std::nullopt;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::optional<PlainFile> PlainFile::create_new(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    return create_at(AT_FDCWD, path.c_str(), error);
}

std::optional<PlainFile> PlainFile::open_existing(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    return open_at(AT_FDCWD, path.c_str(), error);
}

std::optional<PlainFile> PlainFile::create_new(const HeldFolder& dir, const std::filesystem::path& name,
                                               std::error_code& error) {
    const int fd = folder_fd(dir, name, error);
    if (fd < 0) return std::nullopt;
    return create_at(fd, name.c_str(), error);
}

std::optional<PlainFile> PlainFile::open_existing(const HeldFolder& dir, const std::filesystem::path& name,
                                                  std::error_code& error) {
    const int fd = folder_fd(dir, name, error);
    if (fd < 0) return std::nullopt;
    return open_at(fd, name.c_str(), error);
}

std::optional<PlainFile> PlainFile::open_replaceable(const HeldFolder& dir, const std::filesystem::path& name,
                                                     std::error_code& error) {
    // A rename here replaces only the name, and an open descriptor keeps reading the old file, so
    // no special way of opening is needed.
    return open_existing(dir, name, error);
}

HeldFolder make_private_folder(const HeldFolder& dir, const std::filesystem::path& name, std::error_code& error) {
    const int fd = folder_fd(dir, name, error);
    if (fd < 0) return HeldFolder();
    // EEXIST is no failure yet: the name may be a folder from an earlier run, or a link or file,
    // which the open below tells apart.
    const bool made = ::mkdirat(fd, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        error = errno_code(errno);
        return HeldFolder();
    }
    HeldFolder sub = dir.open_folder(name);
    switch (sub.status()) {
        case HeldFolder::Status::Held: break;
        case HeldFolder::Status::Link: error = errno_code(ELOOP); return HeldFolder();
        case HeldFolder::Status::NotAFolder: {
            // O_DIRECTORY with O_NOFOLLOW refuses a link as no folder.
            struct stat st;
            const bool link = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            error = errno_code(link ? ELOOP : ENOTDIR);
            return HeldFolder();
        }
        case HeldFolder::Status::Missing: error = errno_code(ENOENT); return HeldFolder();
        case HeldFolder::Status::Failed: error = errno_code(EACCES); return HeldFolder();
    }
    // The umask may have taken owner bits from the new folder: 0200 in it turns 0700 into 0500.
    // Set through the descriptor, so the folder held is the one changed; a folder that already
    // stood there keeps its mode.
    if (made && ::fchmod(static_cast<int>(sub.native_handle()), 0700) != 0) {
        error = errno_code(errno);
        return HeldFolder();
    }
    return sub;
}

bool rename_in(const HeldFolder& dir, const std::filesystem::path& from, const std::filesystem::path& to,
               std::error_code& error) {
    const int fd = folder_fd(dir, from, error);
    // The second call only checks `to`; its descriptor would be the same one.
    if (fd < 0 || folder_fd(dir, to, error) < 0) return false;
    if (::renameat(fd, from.c_str(), fd, to.c_str()) == 0) return true;
    error = errno_code(errno);
    return false;
}

PlainFile::~PlainFile() {
    // A failure to close is lost here, so a writer that needs to know calls close() first.
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

bool PlainFile::write(std::string_view bytes, std::error_code& error) {
    error.clear();
    const int fd = static_cast<int>(handle_);
    // The system may take only part: of 10 bytes with 4 taken, the next turn offers the remaining
    // 6. Empty input succeeds without a call.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes taken sets no errno and could repeat forever, so it ends as EIO.
        if (n <= 0) {
            error = errno_code(n < 0 ? errno : EIO);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::size_t> PlainFile::read(char* buffer, std::size_t size, std::error_code& error) {
    error.clear();
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        // May be fewer than `size` before the end of the file; only 0 for a non-zero `size` means
        // the end.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        error = errno_code(errno);
        return std::nullopt;
    }
}

bool PlainFile::sync(std::error_code& error) {
    error.clear();
    if (::fsync(static_cast<int>(handle_)) == 0) return true;
    error = errno_code(errno);
    return false;
}

bool PlainFile::close(std::error_code& error) {
    error.clear();
    if (handle_ == kNone) return true;
    const int fd = static_cast<int>(handle_);
    // Forgotten before the call, so that even after a failed close the destructor does not close
    // the number again, which may by then belong to another file. A second close() finds nothing
    // and succeeds.
    handle_ = kNone;
    if (::close(fd) == 0) return true;
    error = errno_code(errno);
    return false;
}

}  // namespace qv::platform
