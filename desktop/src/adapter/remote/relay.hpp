#pragma once
// The last stage of one tunnel connection: WebSocket messages carried both ways between the
// local client (read as a server, written unmasked) and the gateway (read as a client,
// written masked) until either side closes or sends a Close, a frame or I/O fails on either
// connection, or no message has crossed in either direction for kRelayIdleTimeout. Pings are
// answered on the connection they came from and go no further; Pongs are dropped. At the end
// both connections are shut for sending at once, and closed once their peers have ended their
// sides too (or kRelayCloseLinger has passed), so that what the relay wrote reaches them.
//
//   co_await relay_websocket(local_socket, upstream_tls);   // on the connection's loop
//   // both connections are closed now, without a Close frame of the relay's own
#include <chrono>

#include "adapter/remote/forwarder_io.hpp"

namespace qv::channel {
class FragmentRoom;
}

namespace qv::remote {

inline constexpr platform::Duration kRelayIdleTimeout = std::chrono::seconds(300);
// How long a relay that has ended goes on reading, and dropping, what its peers still send
// before it closes their connections.
inline constexpr platform::Duration kRelayCloseLinger = std::chrono::seconds(2);

// What all tunnels together may hold in fragments of unfinished messages, both directions
// counted: 32 messages of the largest size (1 MiB) at once, far more than a console's few
// terminals and viewers hold, and a small part of what a desktop has. A fragment that finds
// no room ends its tunnel.
inline constexpr std::size_t kRelayFragmentRoom = std::size_t{32} << 20;
// The process's room of that size, shared by every relay.
channel::FragmentRoom& relay_fragment_room();

// Returns once both directions have stopped and the peers have ended their sides (or the linger
// has passed); the connections are then closed. Must run on the one-thread loop (or strand)
// that both connections' operations use.
asio::awaitable<void> relay_websocket(Tcp::socket& local, TlsStream& upstream);

}  // namespace qv::remote
