#pragma once
// What the named-thread facility needs of each operating system (internal to the platform layer).
#include <string_view>

namespace qv::platform::detail {

// Gives the calling thread `name` in the OS (Linux: cut to 15 bytes; Windows: the whole name).
void set_os_thread_name(std::string_view name);

}  // namespace qv::platform::detail
