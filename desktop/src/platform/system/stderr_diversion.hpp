#pragma once
// Keeps a library's own diagnostic lines off standard error while it runs. For the life of the
// object the process's standard error goes into a scratch file; afterwards every line of it that
// `drop` does not claim goes on to standard error, so that what other threads wrote meanwhile
// arrives late but whole. One diversion at a time in the process; a second waits for the first.
// When standard error cannot be moved aside, nothing is diverted.
//
//   {
//       qv::platform::StderrDiversion quiet([](std::string_view line) { return line.starts_with("[lib] "); });
//       library_call();
//   }
#include <cstdio>
#include <mutex>
#include <string_view>

namespace qv::platform {

class StderrDiversion {
public:
    using Drop = bool (*)(std::string_view line);
    explicit StderrDiversion(Drop drop);
    ~StderrDiversion();
    StderrDiversion(const StderrDiversion&) = delete;
    StderrDiversion& operator=(const StderrDiversion&) = delete;

private:
    std::unique_lock<std::mutex> turn_;
    Drop drop_;
    int saved_ = -1;
    std::FILE* scratch_ = nullptr;
};

}  // namespace qv::platform
