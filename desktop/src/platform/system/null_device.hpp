#pragma once
// A C runtime descriptor open for writing on the null device, for a library that writes lines of
// its own to a descriptor it is given and must stay quiet. The caller owns it (or hands it over).
//
//   int fd = qv::platform::open_null_descriptor();   // -1 when the system refuses
//   if (fd >= 0 && !library_takes(fd)) qv::platform::close_descriptor(fd);
namespace qv::platform {

int open_null_descriptor();
// Closes a descriptor that was not handed over.
void close_descriptor(int fd);

}  // namespace qv::platform
