#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/file_lock.hpp"
#include "platform/system/file_lock_os.hpp"

namespace qv::platform::file_lock_os {

std::intptr_t open_lock_file(const std::filesystem::path& path, std::error_code& error) {
    // Open for writing too: on a network file system (NFS) flock becomes a byte-range lock, and an
    // exclusive one is refused on a file open for reading only. Non-blocking, so that a FIFO at the
    // name cannot hold the open up.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd < 0) {
        const int err = errno;
        // What the user may not open for writing is named by what it is, when that is the reason.
        error.assign(err, std::generic_category());
        if (err == EACCES && ::lstat(path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) error = LockFileError::NotRegular;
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
