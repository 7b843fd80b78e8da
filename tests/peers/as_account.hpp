// Runs part of a test as another local account: in a child process that, started as root, takes the
// account's user and group ids (and no supplementary groups) before it runs the part, and hands back
// what the part answered. Only root can do that; the caller skips otherwise.
//
//   if (!qv::peers::can_act_as_another_account()) GTEST_SKIP() << "only root can act as another account";
//   auto seen = qv::peers::as_account(4242, [&] { return judge(folder); });
//   EXPECT_EQ(seen, "held");                      // nullopt: the child failed or hung (it is killed)
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "child_wait.hpp"

namespace qv::peers {

inline bool can_act_as_another_account() { return ::geteuid() == 0; }

inline std::optional<std::string> as_account(uid_t uid, const std::function<std::string()>& part) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(pipe[0]);
        int code = 1;
        if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
            const std::string answer = part();
            std::size_t off = 0;
            while (off < answer.size()) {
                const ssize_t n = ::write(pipe[1], answer.data() + off, answer.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            code = off == answer.size() ? 0 : 1;
        }
        ::_exit(code);
    }
    ::close(pipe[1]);
    std::string answer;
    // The part looks at a few folders: a child that is still going after this is stuck.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{pipe[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    const auto status = wait_child(pid, std::chrono::seconds(10));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return answer;
}

}  // namespace qv::peers
