#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/file_lock.hpp"

namespace qv::platform {

LockResult FileLock::take(const std::filesystem::path& path, std::error_code& error, bool wait) {
    unlock();
    error.clear();
    // Read access is enough for flock, so a lock file made by another account stays usable.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return LockResult::Failed;
    }
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        ::close(fd);
        if (err == EWOULDBLOCK) return LockResult::Busy;
        error.assign(err, std::generic_category());
        return LockResult::Failed;
    }
    handle_ = fd;
    return LockResult::Taken;
}

void FileLock::unlock() {
    if (handle_ == kNone) return;
    // Closing the only descriptor of the open file releases its lock.
    ::close(static_cast<int>(handle_));
    handle_ = kNone;
}

}  // namespace qv::platform
