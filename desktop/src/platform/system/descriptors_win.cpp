/*
 * Does the descriptor operations through the Windows C runtime, where _dup2 reports success as 0
 * rather than as the new descriptor.
 */
#include <fcntl.h>
#include <io.h>

#include <climits>

#include "platform/system/descriptors.hpp"

namespace qv::platform {

int open_null_descriptor() { return ::_open("NUL", _O_WRONLY | _O_NOINHERIT); }

int duplicate_descriptor(int fd) { return ::_dup(fd); }

bool replace_descriptor(int fd, int onto) { return ::_dup2(fd, onto) == 0; }

bool write_descriptor(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // _write takes an unsigned count but returns an int, so a chunk stays within INT_MAX for
        // its result to fit.
        const unsigned chunk = bytes.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(bytes.size());
        const int n = ::_write(fd, bytes.data(), chunk);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void close_descriptor(int fd) { ::_close(fd); }

int stream_descriptor(std::FILE* stream) { return ::_fileno(stream); }

}  // namespace qv::platform
