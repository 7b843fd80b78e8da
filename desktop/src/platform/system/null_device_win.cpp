/*
 * Opens and closes a write-only descriptor on NUL that child processes do not inherit.
 */
#include <fcntl.h>
#include <io.h>

#include "platform/system/null_device.hpp"

namespace qv::platform {

int open_null_descriptor() { return ::_open("NUL", _O_WRONLY | _O_NOINHERIT); }

void close_descriptor(int fd) { ::_close(fd); }

}  // namespace qv::platform
