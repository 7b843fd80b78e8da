#pragma once
// The last stage of one tunnel connection: WebSocket messages carried both ways between the
// local client (read as a server, written unmasked) and the gateway (read as a client,
// written masked) until either side closes or sends a Close, a frame or I/O fails on either
// connection, no message has crossed in either direction for kRelayIdleTimeout (time spent
// writing one does not count), or a peer has taken none of the bytes waiting for it for as long,
// whatever the other direction does. Pings are answered on the connection they came from and go
// no further; Pongs are dropped.
//
// At the end both connections are shut for sending at once. Each is closed once its peer has
// ended its side and taken everything the relay wrote to it (where the system cannot tell what
// was taken, once it has ended its side), what the peer still sends being read and dropped
// meanwhile: closing earlier would reset the connection, and the peer's system would drop what
// was still on its way or waiting to be read, a forwarded Close included, and a peer that stops
// at a failed write would lose the rest. Bounds: a connection whose peer has taken nothing for
// kRelayIdleTimeout (nothing of what waits for it, or, once it has taken everything, nothing at
// all), counted on from before the end, is closed then; one whose peer has sent kRelayDrainLimit
// since the end is read no more and closed once its peer has taken everything; and lingering
// connections are closed at once, oldest first, when new tunnels find no descriptors
// (cut_lingering_relays).
//
//   co_await relay_websocket(std::move(local_socket), std::move(upstream_tls));  // on the connection's loop
#include <chrono>
#include <cstddef>
#include <memory>

#include "adapter/remote/forwarder_io.hpp"

namespace qv::channel {
class FragmentRoom;
}

namespace qv::remote {

inline constexpr platform::Duration kRelayIdleTimeout = std::chrono::seconds(300);
// What a connection's peer may send after the end before it is read no more: far more than a
// compliant peer sends while it reads what came before the Close (its own Close, keystrokes,
// the output of a terminal), and little to read.
inline constexpr std::size_t kRelayDrainLimit = std::size_t{1} << 20;

// What all tunnels together may hold in fragments of unfinished messages, both directions
// counted: 32 messages of the largest size (1 MiB) at once, far more than a console's few
// terminals and viewers hold, and a small part of what a desktop has. A fragment that finds
// no room ends its tunnel.
inline constexpr std::size_t kRelayFragmentRoom = std::size_t{32} << 20;
// The process's room of that size, shared by every relay.
channel::FragmentRoom& relay_fragment_room();

// Takes both connections and returns once both are closed. Must run on the one-thread loop (or
// strand) of both connections. Should its own wait fail, it returns at once, and the relay ends
// and closes them by itself.
asio::awaitable<void> relay_websocket(Tcp::socket local, std::unique_ptr<TlsStream> upstream);

// Closes the connections of up to `most` relays that linger after their end, those that have
// lingered longest first, so that their descriptors serve new tunnels; each is closed on its
// own loop soon after. Returns how many relays it has asked. Any thread.
std::size_t cut_lingering_relays(std::size_t most);
// How many relays linger now. Any thread.
std::size_t lingering_relays();

}  // namespace qv::remote
