/*
 * Wraps the POSIX descriptor calls: new descriptors are opened or duplicated with close-on-exec
 * set, and a replace or write that a signal interrupts is tried again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/descriptors.hpp"

namespace qv::platform {

int open_null_descriptor() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

int duplicate_descriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool replace_descriptor(int fd, int onto) {
    while (::dup2(fd, onto) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool write_descriptor(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take only part of the bytes, so the loop goes on with what is left.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void close_descriptor(int fd) { ::close(fd); }

int stream_descriptor(std::FILE* stream) { return ::fileno(stream); }

}  // namespace qv::platform
