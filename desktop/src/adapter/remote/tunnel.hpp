#pragma once
// Tunnel connections of the loopback forwarder: what a listener does with each local
// connection. It reads and checks the local WebSocket upgrade, opens a mutual-TLS connection
// to the gateway, upgrades the listener's one tunnel path there, answers the local client 101
// and relays frames until one side stops. Failures get fixed HTTP answers (400, 426, 502) or
// a closed connection; nothing is logged.
//
//   auto target = std::make_shared<const TunnelTarget>(TunnelTarget{address, path, ca, pin, cert, key});
//   asio::co_spawn(loop, forwarder_accept_loop(runtime, std::move(acceptor), target, on_end), asio::detached);
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/remote/forwarder_io.hpp"
#include "adapter/remote/forwarder_runtime.hpp"

namespace qv::remote {

// What one listener connects every accepted connection to; never changed once built.
struct TunnelTarget {
    std::string address;  // the gateway's "host:port" as paired
    std::string path;     // "/v1/tunnel/<silo id>/<viewer|terminal>"
    std::string ca_pem;
    std::string fingerprint;
    std::string device_cert_pem;
    std::string device_key_pem;

    friend bool operator==(const TunnelTarget&, const TunnelTarget&) = default;
};

inline constexpr std::string_view kAnswer400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kAnswer426 =
    "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kTunnelUnavailableBody = "tunnel unavailable";
// The 502 answer, its Content-Length the body's length.
std::string tunnel_unavailable_answer();

// The one sub-protocol the forwarder confirms: the console's terminal asks for it.
inline constexpr std::string_view kTerminalSubprotocol = "tty";

inline constexpr platform::Duration kLocalHeadTimeout = std::chrono::seconds(10);
inline constexpr platform::Duration kUpstreamConnectTimeout = std::chrono::seconds(10);
inline constexpr platform::Duration kUpstreamHeadTimeout = std::chrono::seconds(10);
inline constexpr platform::Duration kUnavailableWriteTimeout = std::chrono::seconds(2);
// How long a listener waits before it accepts again after running short of descriptors,
// buffers or memory.
inline constexpr platform::Duration kAcceptRetryPause = std::chrono::milliseconds(100);
// A tunnel that finds no descriptor for its gateway connection has lingering relays closed for it
// (oldest first) and tries again, this many times at most, after a pause each time long enough
// for the closes, made on the relays' own loops, to have happened (real time: it bounds nothing).
inline constexpr int kShortageRetries = 8;
inline constexpr std::chrono::milliseconds kShortageRetryPause{10};
// After a refusal the client gets this long to take the answer and close before the connection
// is dropped; closing on unread input would reset the connection and could lose the answer.
inline constexpr platform::Duration kRefusalLinger = std::chrono::seconds(2);

// True when the gateway's answer head starts "HTTP/1.1 101" and its first Sec-WebSocket-Accept
// header (name in any case, name and value trimmed) equals `expected_accept`.
bool check_upgrade_response(std::string_view head, std::string_view expected_accept);

// A local upgrade may come from a non-browser client (no Origin) or from the console's own
// page; an upgrade that names any other origin is refused.
bool local_origin_allowed(std::string_view head);

// Whether a Sec-WebSocket-Protocol header of the head lists `protocol` (compared exactly).
bool requests_subprotocol(std::string_view head, std::string_view protocol);

// What the forwarder makes of a local client's upgrade request head as read: the client's key and
// whether the terminal sub-protocol is confirmed, or the answer that refuses it (kAnswer400 for a
// head that is unfinished or names another origin, kAnswer426 for one that is no upgrade).
struct LocalUpgrade {
    std::string key;
    bool confirm_tty = false;
};
Expected<LocalUpgrade, std::string_view> check_local_upgrade(const std::string& head_bytes);

// The TLS server name for a host text: a DNS name, or an IPv4 or IPv6 address (brackets
// removed); nullopt when it is none of these.
std::optional<std::string> tls_server_name(std::string_view host);

// Serves one accepted local connection to its end, on the thread of `local`'s loop.
asio::awaitable<void> serve_tunnel_connection(Tcp::socket local, std::shared_ptr<const TunnelTarget> target);

// Accepts until accepting fails, each connection served on the next of `runtime`'s threads;
// then closes the listener and calls `on_end` (on the listener's thread). A resource shortage
// is no end: lingering relays are closed to make room, and the loop accepts again after
// kShortageRetryPause, or after kAcceptRetryPause when none lingered.
asio::awaitable<void> forwarder_accept_loop(ForwarderRuntime& runtime, Tcp::acceptor listener,
                                            std::shared_ptr<const TunnelTarget> target, std::function<void()> on_end);

}  // namespace qv::remote
