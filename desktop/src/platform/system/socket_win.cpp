// The connection's TCP information (SIO_TCP_INFO) came with Windows 10 1703; before it, the call
// is refused and what a peer has taken is not known.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include "platform/system/net.hpp"
#include "platform/system/socket_api.hpp"

#include <mstcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace qv::platform::sock {
namespace {
SOCKET native(std::intptr_t s) { return static_cast<SOCKET>(s); }
int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }
DWORD millis(std::chrono::nanoseconds real) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(real).count();
    return static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7FFFFFFF));
}
}  // namespace

void ensure_started() {
    // Never cleaned up: detached threads may still use sockets while the process exits.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        (void)WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::intptr_t open_stream(int family) {
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        // Systems that predate the flag: clear inheritance by hand.
        s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s == INVALID_SOCKET) return kNone;
        if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
            closesocket(s);
            return kNone;
        }
    }
    return static_cast<std::intptr_t>(s);
}

void close(std::intptr_t s) { closesocket(native(s)); }

bool set_blocking(std::intptr_t s, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    return ioctlsocket(native(s), FIONBIO, &nonblocking) == 0;
}

int start_connect(std::intptr_t s, const sockaddr* address, unsigned length) {
    if (::connect(native(s), address, static_cast<int>(length)) == 0) return 1;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int wait_connected(std::intptr_t s, std::chrono::nanoseconds real) {
    // select reports a refused connect in the exception set, which WSAPoll does not everywhere.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(native(s), &writable);
    FD_SET(native(s), &failed);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(real).count();
    if (us < 0) us = 0;
    timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
    int rc = ::select(0, nullptr, &writable, &failed, &tv);
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    if (FD_ISSET(native(s), &failed)) return -1;
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) return -1;
    return 1;
}

bool set_timeout(std::intptr_t s, bool receive, std::chrono::nanoseconds real) {
    DWORD ms = millis(real);
    return ::setsockopt(native(s), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                        sizeof ms) == 0;
}

long send_some(std::intptr_t s, const char* data, std::size_t size) {
    int n = ::send(native(s), data, clamp(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long recv_some(std::intptr_t s, char* data, std::size_t size) {
    int n = ::recv(native(s), data, clamp(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

}  // namespace qv::platform::sock

namespace qv::platform {

bool is_socket_resource_shortage(int error) {
    return error == WSAEMFILE || error == WSAENOBUFS || error == WSA_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY;
}

std::optional<Delivery> delivery(std::intptr_t socket) {
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD got = 0;
    if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                 nullptr) != 0 ||
        got < sizeof info) {
        return std::nullopt;
    }
    // Bytes sent less those on their way: bytes that wait unsent behind a closed window are in
    // neither.
    const std::uint64_t acknowledged = info.BytesOut >= info.BytesInFlight ? info.BytesOut - info.BytesInFlight : 0;
    switch (info.State) {
        case TCPSTATE_FIN_WAIT_2:
        case TCPSTATE_TIME_WAIT:
            return Delivery{acknowledged, 0};  // the end of the stream acknowledged, and so everything before it
        case TCPSTATE_CLOSED:
            return std::nullopt;  // reset, or never connected: nothing to tell
        default: {
            // Bytes sent and not acknowledged. Bytes that wait unsent are not counted; they wait
            // only behind a window the peer has closed, and a sent end of the stream is not counted
            // either: each then counts as one byte outstanding.
            const bool end_unacknowledged = info.State == TCPSTATE_FIN_WAIT_1 || info.State == TCPSTATE_CLOSING ||
                                            info.State == TCPSTATE_LAST_ACK;
            const std::size_t waiting = info.SndWnd == 0 || end_unacknowledged ? 1 : 0;
            return Delivery{acknowledged, static_cast<std::size_t>(info.BytesInFlight) + waiting};
        }
    }
}

}  // namespace qv::platform
