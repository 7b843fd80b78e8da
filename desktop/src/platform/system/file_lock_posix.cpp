#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/file_lock.hpp"
#include "platform/system/file_lock_os.hpp"

namespace qv::platform::file_lock_os {

namespace {

// Open for writing too: on a network file system (NFS) flock becomes a byte-range lock, and an
// exclusive one is refused on a file open for reading only. Non-blocking, so that a FIFO at the
// name cannot hold the open up.
std::intptr_t open_at(int dir, const char* name, std::error_code& error) {
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd < 0) {
        const int err = errno;
        // What the user may not open for writing is named by what it is, when that is the reason.
        error.assign(err, std::generic_category());
        if ((err == EACCES || err == ELOOP) && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) error = LockFileError::Link;
            else if (!S_ISREG(st.st_mode)) error = LockFileError::NotRegular;
            else if (st.st_uid != ::geteuid()) error = LockFileError::NotOwned;
        }
        return kNone;
    }
    if (::fstat(fd, &st) != 0) {
        error.assign(errno, std::generic_category());
    } else if (!S_ISREG(st.st_mode)) {
        error = LockFileError::NotRegular;
    } else if (st.st_uid != ::geteuid()) {
        // Another account could hold it for as long as it likes.
        error = LockFileError::NotOwned;
    }
    if (error) {
        ::close(fd);
        return kNone;
    }
    return fd;
}

}  // namespace

std::intptr_t open_lock_file(const std::filesystem::path& path, std::error_code& error) {
    return open_at(AT_FDCWD, path.c_str(), error);
}

std::intptr_t open_lock_file_in(std::intptr_t dir, const std::filesystem::path& name, std::error_code& error) {
    return open_at(static_cast<int>(dir), name.c_str(), error);
}

bool try_exclusive(std::intptr_t handle, std::error_code& error) {
    error.clear();
    while (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) error.assign(err, std::generic_category());
        return false;
    }
    return true;
}

// Closing the only descriptor of the open file releases its lock.
void close_lock_file(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace qv::platform::file_lock_os
