#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "fake_wsl_os.hpp"

namespace qv::peers::fake_wsl_os {

std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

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

Parent::Parent() : id_(::getppid()) {}
Parent::~Parent() = default;
bool Parent::alive() const { return ::getppid() == id_; }

}  // namespace qv::peers::fake_wsl_os
