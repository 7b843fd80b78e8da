// Start-up of the program: the context is built on a thread of its own with an 8 MiB stack, then the
// entry's thread becomes the shell's event loop. Every start-up failure is one line on standard error
// and exit code 101, without running destructors.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/system/thread.hpp"
#include "platform/webview/app_context.hpp"
#include "platform/webview/shell.hpp"

namespace qv::app {

inline constexpr std::size_t kContextThreadStack = 8388608;
inline constexpr int kStartupFailureExit = 101;

// Runs the job on a thread with the given stack and waits for it; the OS error text when the
// thread cannot be made.
using ThreadRun = std::function<std::optional<std::string>(std::size_t, std::function<void()>)>;

struct Entry {
    std::size_t stack_size = kContextThreadStack;
    ThreadRun run_on_thread = &platform::run_with_stack;  // replaced by tests to make creation fail
    std::function<webview::AppContext()> build;   // runs on the context thread
    std::function<std::optional<webview::ShellError>(webview::AppContext)> run;  // runs on the calling thread
};

// Writes `line` to standard error and ends the process with code 101 at once.
[[noreturn]] void startup_failure(const std::string& line);

// Returns 0 when the run ended without error; every failure ends the process instead.
int run_entry(Entry& entry);

}  // namespace qv::app
