/*
 * Accepts one CONNECT request per connection, dials the target if it is a loopback address, and
 * then copies bytes between the two sockets until one side ends or the server stops. serve does
 * all of this for one client and owns the upstream socket, while the client's socket stays with
 * its caller. The tunnel counter is atomic because a test reads it while serve runs.
 */
#include "connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::peers {

namespace {

// "host:port" of a loopback IPv4 address, else false.
bool loopback_target(const std::string& target, sockaddr_in& addr) {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return false;
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1) return false;
    if ((ntohl(addr.sin_addr.s_addr) >> 24) != 127) return false;
    const long port = std::strtol(target.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) return false;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
}

}  // namespace

ConnectProxy::ConnectProxy() : server_("127.0.0.1", 0, [this](int fd) { serve(fd); }) {}
ConnectProxy::~ConnectProxy() { server_.stop(); }

void ConnectProxy::serve(int fd) {
    // The request head, byte by byte, so that nothing of the tunnel is read with it.
    std::string head;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (!server_.wait_readable(fd)) return;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) return;
        head += c;
    }
    std::string target;
    if (head.rfind("CONNECT ", 0) == 0) {
        const auto end = head.find(' ', 8);
        if (end != std::string::npos) target = head.substr(8, end - 8);
    }
    sockaddr_in addr{};
    int upstream = -1;
    if (loopback_target(target, addr)) {
        upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(upstream);
            upstream = -1;
        }
    }
    if (upstream < 0) {
        TcpServer::write_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // Counted before the 200 goes out, so a client that has read the answer finds its tunnel in
    // the count.
    ++tunnels_;
    if (TcpServer::write_all(fd, "HTTP/1.1 200 Connection established\r\nProxy-Agent: qv-test\r\n\r\n")) {
        pollfd p[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buf[16384];
        bool open = true;
        while (open && !server_.stopping()) {
            // A short period, so that stop() is noticed while both sides are quiet.
            const int rc = ::poll(p, 2, 100);
            if (rc < 0 && errno != EINTR) break;
            for (int i = 0; i < 2 && open && rc > 0; ++i) {
                if (p[i].revents == 0) continue;
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                // End of stream, a read error or a failed write on either side ends both
                // directions; there is no half-closed tunnel.
                open = n > 0 && TcpServer::write_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
            }
        }
    }
    ::close(upstream);
}

}  // namespace qv::peers
