#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fake_wsl_os.hpp"

namespace qv::peers::fake_wsl_os {

std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

std::string stdio_access_lists() { return {}; }

namespace {
void write_fd(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}
}  // namespace

void write_all(int stream, const std::string& data) { write_fd(stream, data); }

void append_locked(const char* path, const std::string& line) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    write_fd(fd, line);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

namespace {
// The test that started the chain of processes, when it named itself.
pid_t owner() {
    const char* text = std::getenv("QV_FAKE_WSL_OWNER");
    return text ? static_cast<pid_t>(std::atoi(text)) : 0;
}
}  // namespace

Parent::Parent() : id_(::getppid()) {}
Parent::~Parent() = default;
bool Parent::alive() const {
    static const pid_t test = owner();
    // A helper is adopted once the stand-in exits: it asks after the stand-in's parent by its id.
    if (helper_ ? ::kill(static_cast<pid_t>(id_), 0) != 0 && errno == ESRCH : ::getppid() != id_) return false;
    return test <= 0 || ::kill(test, 0) == 0 || errno != ESRCH;
}

bool output_unread() {
    // A pipe's writing end polls as POLLERR once its reading end is closed.
    pollfd fds[2] = {{1, 0, 0}, {2, 0, 0}};
    if (::poll(fds, 2, 0) <= 0) return false;
    return (fds[0].revents & POLLERR) != 0 || (fds[1].revents & POLLERR) != 0;
}

bool start_helper(const std::string&, Parent& parent) {
    const pid_t pid = ::fork();
    if (pid != 0) return false;  // the stand-in (or a failed fork: no helper)
    parent.helper_ = true;
    return true;
}

std::optional<std::string> helper_spec() { return std::nullopt; }

}  // namespace qv::peers::fake_wsl_os
