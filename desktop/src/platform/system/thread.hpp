#pragma once
// Named threads. On Linux the OS name is cut to 15 bytes (the limit there, cut at a UTF-8
// boundary); Windows keeps the whole name as the thread's description. Either way the full name
// stays readable through current_thread_name() on the thread itself and started_thread_names()
// for tests:
//
//   qv::platform::spawn_detached("quarnvale-wsl-keepalive", [] { ... });
//   // inside: current_thread_name() == "quarnvale-wsl-keepalive",
//   //         os_thread_name()      == "quarnvale-wsl-k" on Linux, the whole name on Windows
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::platform {

struct ThreadOptions {
    std::size_t stack_size = 0;  // 0: the platform default
};

// Starts a detached thread; false when the OS refused to create it (fn is then dropped).
bool spawn_detached(std::string name, std::function<void()> fn, ThreadOptions options = {});
// The same, with the OS's error text when it refused (fn is then dropped).
std::optional<std::string> start_detached(std::string name, std::function<void()> fn, ThreadOptions options = {});
// Runs fn on a new thread with a stack of `stack_bytes` and waits for it to end; the OS's
// error text when the thread could not be made (fn is then never run).
std::optional<std::string> run_with_stack(std::size_t stack_bytes, std::function<void()> fn);
// Starts a joinable thread with the name set before fn runs.
std::thread spawn_joinable(std::string name, std::function<void()> fn);

// Names the calling thread.
void set_current_thread_name(std::string_view name);
// The full name given to the calling thread, empty when it was never named.
std::string current_thread_name();
// The name the OS holds for the calling thread.
std::string os_thread_name();
// The names threads were started or named with in this process (the most recent 1024), oldest first.
std::vector<std::string> started_thread_names();

std::string truncate_thread_name(std::string_view name);

}  // namespace qv::platform
