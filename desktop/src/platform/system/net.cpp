/*
 * Turns "host:port" text into socket addresses and runs blocking TCP streams over those that are
 * loopback. An address from resolve_host_port goes to TcpStream::connect, which hands back a
 * stream that owns its descriptor until a close, a move or its destructor. An fd_ of sock::kNone
 * means that no socket is held. System calls on open sockets go through the sock layer, and
 * nominal durations pass through to_real before they reach it.
 */
#include "platform/system/net.hpp"

#include <algorithm>
#include <cstring>

#include "platform/system/socket_api.hpp"

namespace qv::platform {

// native() reads the bytes as a sockaddr_storage and resolve_host_port copies up to that size into
// them, so both the room and the alignment must suffice.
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
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(&in6->sin6_addr, kLoopback, sizeof kLoopback) == 0;
    }
    return false;
}

std::vector<SocketAddress> resolve_host_port(std::string_view address) {
    std::vector<SocketAddress> out;
    // The last colon splits the text, so "[::1]:80" gives the host "[::1]" and the port "80".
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
        // Checked after each digit, so the value never passes 655359 (65535 * 10 + 9) and cannot
        // wrap round on a long run of digits.
        if (value > 65535) return out;
    }
    if (value == 0 || value > 65535) return out;
    sock::ensure_started();
    addrinfo hints{};
    // Naming one socket type keeps the resolver from listing an address once for each type.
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
        // The socket held so far would leak without this; the self-move check above keeps the
        // stream from closing the one it is to keep.
        close();
        fd_ = o.fd_;
        o.fd_ = sock::kNone;
    }
    return *this;
}

void TcpStream::close() {
    if (fd_ != sock::kNone) sock::close(fd_);
    fd_ = sock::kNone;
}

std::optional<TcpStream> TcpStream::connect(const SocketAddress& address, std::optional<Duration> timeout) {
    if (!is_loopback(address)) return std::nullopt;
    sock::ensure_started();
    // From here `s` owns the socket, so each early return below closes it through the destructor.
    TcpStream s(sock::open_stream(native(address).ss_family));
    if (s.fd_ == sock::kNone) return std::nullopt;
    const auto* sa = reinterpret_cast<const sockaddr*>(address.storage);
    if (!timeout) {
        if (sock::start_connect(s.fd_, sa, address.length) != 1) return std::nullopt;
        return s;
    }
    if (!sock::set_blocking(s.fd_, false)) return std::nullopt;
    int state = sock::start_connect(s.fd_, sa, address.length);
    if (state < 0) return std::nullopt;
    if (state == 0) {
        // The deadline is fixed once and the waits share it: with 5 s allowed, a wait that ends
        // undecided after 2 s leaves 3 s for the next.
        const TimePoint deadline = now() + *timeout;
        for (;;) {
            auto left = deadline - now();
            if (left <= Duration::zero()) return std::nullopt;
            state = sock::wait_connected(s.fd_, to_real(left));
            if (state < 0) return std::nullopt;
            if (state == 1) break;
        }
    }
    // write_all takes any result of 0 or less as final, so a send that merely would block must not
    // come back as a failure.
    if (!sock::set_blocking(s.fd_, true)) return std::nullopt;
    return s;
}

namespace {
bool set_timeout(std::intptr_t fd, bool receive, Duration d) {
    auto real = to_real(d);
    if (real <= Duration::zero()) real = std::chrono::microseconds(1);
    return sock::set_timeout(fd, receive, real);
}
}  // namespace

bool TcpStream::set_read_timeout(Duration d) { return fd_ != sock::kNone && set_timeout(fd_, true, d); }
bool TcpStream::set_write_timeout(Duration d) { return fd_ != sock::kNone && set_timeout(fd_, false, d); }

bool TcpStream::write_all(std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // A send may take fewer bytes than offered: of 10 bytes, 4 taken move `off` to 4, and the
        // next call offers the remaining 6.
        long n = sock::send_some(fd_, data.data() + off, data.size() - off);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpStream::read_to_end(std::string& out, std::size_t limit) {
    char buf[16384];
    while (out.size() < limit) {
        // What `out` already holds counts towards `limit`: from empty with a limit of 20000, the
        // first read asks for 16384 bytes and, if filled, the next for 3616. Reaching the limit
        // returns true just as the peer's close does, so a caller tells them apart by the size.
        std::size_t want = std::min(sizeof buf, limit - out.size());
        long n = sock::recv_some(fd_, buf, want);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace qv::platform
