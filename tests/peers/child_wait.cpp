/*
 * Reaps a child by looking at it again and again without blocking, so that a deadline can end the
 * wait. stop_child only adds a signal in front of the same wait.
 */
#include "child_wait.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace qv::peers {

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    // To waitpid and kill, zero or a negative pid means a process group or many processes, so a
    // failed fork's -1 must not get through.
    if (pid <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return std::nullopt;  // not ours, or reaped already
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

std::optional<int> stop_child(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return std::nullopt;
    ::kill(pid, SIGTERM);
    return wait_child(pid, grace);
}

}  // namespace qv::peers
