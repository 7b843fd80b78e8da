#pragma once
// Loopback TCP for the local service clients. A "host:port" text is resolved with the
// platform resolver; only addresses that really are loopback (127.0.0.0/8, ::1) are ever
// connected to, so a name that resolves elsewhere counts as unreachable. Time-outs are
// nominal and go through the process-wide clock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/clock.hpp"

namespace qv::platform {

// Opaque room for one OS socket address (large and aligned enough for any family).
struct SocketAddress {
    alignas(8) unsigned char storage[128]{};
    unsigned length = 0;
};

bool is_loopback(const SocketAddress& address);
// Whether `error`, the system's code for a failed socket call (errno; the Winsock or system error
// code on Windows), is a shortage of descriptors, buffers or memory: one that passes as
// connections end, and after which a listening socket is still good.
bool is_socket_resource_shortage(int error);
// What has become of the bytes written to a connected TCP socket (a descriptor, or a Winsock
// SOCKET): how many its peer has acknowledged since the connection began, a count that only
// grows, so that two looks tell whether it took anything between them (the end of the stream may
// count as a byte); and how many it has not acknowledged yet, the end of the stream counted where
// the system counts it, 0 once all of it has been taken.
struct Delivery {
    std::uint64_t acknowledged = 0;
    std::size_t outstanding = 0;
};
// nullopt when the system cannot tell, and once the connection is gone (reset or closed), when
// nothing written can reach the peer any more.
std::optional<Delivery> delivery(std::intptr_t socket);
// Every address `host:port` resolves to, in the resolver's order; empty on failure.
std::vector<SocketAddress> resolve_host_port(std::string_view address);

class TcpStream {
public:
    TcpStream() = default;
    // Takes over an OS socket (a descriptor, or a Winsock SOCKET).
    explicit TcpStream(std::intptr_t fd) : fd_(fd) {}
    TcpStream(TcpStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    TcpStream& operator=(TcpStream&& o) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { close(); }

    // With a time-out, or a plain blocking connect when `timeout` is absent. A non-loopback
    // address is refused without a connect.
    static std::optional<TcpStream> connect(const SocketAddress& address,
                                            std::optional<Duration> timeout);

    bool set_read_timeout(Duration d);
    bool set_write_timeout(Duration d);
    // Sends every byte, continuing after partial sends; false on failure or time-out.
    bool write_all(std::string_view data);
    // Reads until the peer closes or `limit` bytes are held; false on failure or time-out.
    bool read_to_end(std::string& out, std::size_t limit);
    void close();
    std::intptr_t fd() const { return fd_; }

private:
    std::intptr_t fd_ = -1;
};

}  // namespace qv::platform
