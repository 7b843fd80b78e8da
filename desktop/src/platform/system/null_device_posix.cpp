/*
 * Opens and closes a write-only descriptor on /dev/null that is closed on exec.
 */
#include <fcntl.h>
#include <unistd.h>

#include "platform/system/null_device.hpp"

namespace qv::platform {

int open_null_descriptor() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

void close_descriptor(int fd) { ::close(fd); }

}  // namespace qv::platform
