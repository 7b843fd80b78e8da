#pragma once
// Sockets of the demo's own small servers (the silos' terminals and viewers) on loopback.
#include <cstdint>
#include <string_view>

namespace qv::demo {

// A socket listening on 127.0.0.1:`port`, or -1 when the port cannot be had (another program
// holds it): the demo then goes on without that server.
int listen_on_loopback(std::uint16_t port);
// The port a listening socket is bound to (the one the system chose for port 0); 0 when unknown.
std::uint16_t bound_port(int fd);
// Sends all of `data`; false once the peer has gone.
bool send_all(int fd, std::string_view data);

}  // namespace qv::demo
