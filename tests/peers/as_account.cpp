#include "as_account.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_wait.hpp"

namespace qv::peers {

std::optional<std::string> as_account(Account account, const std::function<std::string()>& body,
                                      std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        // Only its own end of its own pipe: a child of another call running beside this one (a swapper
        // beside its reader) may have been forked while this pipe was open, and the other way round;
        // one that held the other's end would keep that call from seeing its child finish.
        const int out = 3;
        if (fds[1] != out && ::dup2(fds[1], out) != out) ::_exit(2);
        if (::close_range(out + 1, ~0U, 0) != 0) {
            for (int fd = out + 1; fd < 65536; ++fd) ::close(fd);
        }
        if (::setgroups(0, nullptr) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
            ::setresuid(account.uid, account.uid, account.uid) != 0) {
            ::_exit(2);
        }
        const std::string text = body();
        for (std::size_t off = 0; off < text.size();) {
            const ssize_t n = ::write(out, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(3);
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto status = wait_child(pid, ended ? std::chrono::seconds(10) : std::chrono::milliseconds(0));
    if (!ended || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return text;
}

}  // namespace qv::peers
