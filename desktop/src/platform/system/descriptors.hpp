#pragma once
// C runtime descriptors, for the few places that must hand one to a library or move standard
// error aside: open on the null device, duplicate, put one in another's place, write, close.
//
//   int fd = qv::platform::open_null_descriptor();        // -1 when the system refuses
//   if (fd >= 0 && !library_takes(fd)) qv::platform::close_descriptor(fd);
#include <cstdio>
#include <string_view>

namespace qv::platform {

inline constexpr int kStderrDescriptor = 2;

// Open for writing on the null device, or -1.
int open_null_descriptor();
// A second descriptor of the same open file, or -1.
int duplicate_descriptor(int fd);
// Makes `onto` a descriptor of the file that `fd` has open; false when it failed.
bool replace_descriptor(int fd, int onto);
// Writes all of `bytes`; false when it failed.
bool write_descriptor(int fd, std::string_view bytes);
void close_descriptor(int fd);
// The descriptor of a C stream, or -1.
int stream_descriptor(std::FILE* stream);

}  // namespace qv::platform
