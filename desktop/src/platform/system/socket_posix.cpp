/*
 * Drives stream sockets through Linux system calls, each handle carried as an intptr_t and cast
 * back to a file descriptor. A connection on a non-blocking socket takes two steps: start_connect
 * begins it, and when it answers 0, wait_connected waits for the outcome; both use 1 for
 * connected, 0 for not yet and -1 for failed. Apart from that, delivery asks the kernel how much
 * of what was written the peer has acknowledged.
 */
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/tcp.h>

#include <cerrno>
#include <cstddef>

#include "platform/system/net.hpp"
#include "platform/system/socket_api.hpp"

namespace qv::platform {

bool is_socket_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::optional<Delivery> delivery(std::intptr_t socket) {
    const int fd = static_cast<int>(socket);
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // A kernel older than the count hands back less of the structure.
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    // The send queue of a connection that is gone keeps what it held.
    constexpr std::uint8_t kClosed = 7;  // the kernel's TCP_CLOSE
    if (info.tcpi_state == kClosed) return std::nullopt;
    // What was written and not yet acknowledged, a sent FIN included.
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return Delivery{info.tcpi_bytes_acked, static_cast<std::size_t>(queued)};
}

}  // namespace qv::platform

namespace qv::platform::sock {

void ensure_started() {}

std::intptr_t open_stream(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNone : fd;
}

// The leading :: picks the system call; without it the function would call itself.
void close(std::intptr_t s) { ::close(static_cast<int>(s)); }

bool set_blocking(std::intptr_t s, bool blocking) {
    int fd = static_cast<int>(s);
    // The present flags are read first so that only O_NONBLOCK changes and the others survive.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

int start_connect(std::intptr_t s, const sockaddr* address, unsigned length) {
    while (::connect(static_cast<int>(s), address, static_cast<socklen_t>(length)) != 0) {
        if (errno == EINTR) continue;
        return errno == EINPROGRESS ? 0 : -1;
    }
    return 1;
}

int wait_connected(std::intptr_t s, std::chrono::nanoseconds real) {
    int fd = static_cast<int>(s);
    pollfd p{fd, POLLOUT, 0};
    timespec ts{static_cast<time_t>(real.count() / 1000000000), static_cast<long>(real.count() % 1000000000)};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    // An interrupted wait reads as a timeout, so a 0 can come before `real` has passed.
    if (rc < 0) return errno == EINTR ? 0 : -1;
    if (rc == 0) return 0;
    // A failed connect makes the socket ready as well, so readiness alone proves nothing; SO_ERROR
    // holds the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
    return 1;
}

bool set_timeout(std::intptr_t s, bool receive, std::chrono::nanoseconds real) {
    timeval tv{static_cast<time_t>(real.count() / 1000000000), static_cast<suseconds_t>((real.count() % 1000000000) / 1000)};
    // A zero timeval means no timeout at all, so a wait under a microsecond is raised to one: 500
    // ns gives 0 s and 0 us, then 1 us.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return ::setsockopt(static_cast<int>(s), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

long send_some(std::intptr_t s, const char* data, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the process. Fewer than `size` bytes may be taken.
        ssize_t n = ::send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

long recv_some(std::intptr_t s, char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(s), data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

}  // namespace qv::platform::sock
