#include "platform/system/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {

static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage));
static_assert(alignof(SocketAddress) >= alignof(sockaddr_storage));

namespace {
const sockaddr_storage& native(const SocketAddress& a) {
    return *reinterpret_cast<const sockaddr_storage*>(a.storage);
}
}  // namespace


bool is_loopback(const SocketAddress& a) {
    if (native(a).ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a.storage);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (native(a).ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.storage);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

std::vector<SocketAddress> resolve_host_port(std::string_view address) {
    std::vector<SocketAddress> out;
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return out;
    std::string host(address.substr(0, colon));
    std::string_view port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    unsigned value = 0;
    if (port.empty()) return out;
    for (char c : port) {
        if (c < '0' || c > '9') return out;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return out;
    }
    if (value == 0 || value > 65535) return out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(value).c_str(), &hints, &res) != 0) return out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress a;
        std::memcpy(a.storage, p->ai_addr, p->ai_addrlen);
        a.length = static_cast<unsigned>(p->ai_addrlen);
        out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void TcpStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<TcpStream> TcpStream::connect(const SocketAddress& address, std::optional<Duration> timeout) {
    if (!is_loopback(address)) return std::nullopt;
    TcpStream s(::socket(native(address).ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd_ < 0) return std::nullopt;
    const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
    if (!timeout) {
        while (::connect(s.fd_, sa, static_cast<socklen_t>(address.length)) != 0) {
            if (errno != EINTR) return std::nullopt;
        }
        return s;
    }
    int flags = ::fcntl(s.fd_, F_GETFL);
    ::fcntl(s.fd_, F_SETFL, flags | O_NONBLOCK);
    if (::connect(s.fd_, sa, static_cast<socklen_t>(address.length)) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        const TimePoint deadline = now() + *timeout;
        for (;;) {
            auto left = deadline - now();
            if (left <= Duration::zero()) return std::nullopt;
            auto real = to_real(left);
            pollfd p{s.fd_, POLLOUT, 0};
            timespec ts{static_cast<time_t>(real.count() / 1000000000), static_cast<long>(real.count() % 1000000000)};
            int rc = ::ppoll(&p, 1, &ts, nullptr);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return std::nullopt;
            if (rc == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
            break;
        }
    }
    ::fcntl(s.fd_, F_SETFL, flags);
    return s;
}

namespace {
bool set_timeout(int fd, int opt, Duration d) {
    auto real = to_real(d);
    if (real <= Duration::zero()) real = std::chrono::microseconds(1);
    timeval tv{static_cast<time_t>(real.count() / 1000000000), static_cast<suseconds_t>((real.count() % 1000000000) / 1000)};
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) == 0;
}
}  // namespace

bool TcpStream::set_read_timeout(Duration d) { return fd_ >= 0 && set_timeout(fd_, SO_RCVTIMEO, d); }
bool TcpStream::set_write_timeout(Duration d) { return fd_ >= 0 && set_timeout(fd_, SO_SNDTIMEO, d); }

bool TcpStream::write_all(std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpStream::read_to_end(std::string& out, std::size_t limit) {
    char buf[16384];
    while (out.size() < limit) {
        std::size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = ::recv(fd_, buf, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace qv::platform
