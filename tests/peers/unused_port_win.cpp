// unused_port() of tcp_server.hpp for the test programs under wine, whose peers are programs of the
// Linux side: the port is held as on Linux, bound and never listening, with SO_REUSEADDR (which wine
// passes on), so that a peer told to listen on it still can.
#include <winsock2.h>

#include <cstdlib>

#include "tcp_server.hpp"

namespace qv::peers {

std::uint16_t unused_port() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!ready) std::abort();
    // Never closed: the port stays held until the program ends.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) std::abort();
    const BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    return ntohs(a.sin_port);
}

}  // namespace qv::peers
