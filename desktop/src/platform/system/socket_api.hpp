#pragma once
// Where POSIX sockets and Winsock differ, for net.cpp (internal to the platform layer). Every
// socket is made so that no child process inherits it.
#include <chrono>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace qv::platform::sock {

constexpr std::intptr_t kNone = -1;

// Starts the socket library once per process (Winsock); nothing to do elsewhere.
void ensure_started();
// A new stream socket of `family`, not inherited by children; kNone on failure.
std::intptr_t open_stream(int family);
void close(std::intptr_t s);
bool set_blocking(std::intptr_t s, bool blocking);
// Starts a connect; 1 connected, 0 in progress, -1 failed.
int start_connect(std::intptr_t s, const sockaddr* address, unsigned length);
// Waits up to `real` for a pending connect: 1 connected, 0 still pending, -1 failed.
int wait_connected(std::intptr_t s, std::chrono::nanoseconds real);
bool set_timeout(std::intptr_t s, bool receive, std::chrono::nanoseconds real);
// Bytes moved, 0 when the peer closed (recv), -1 on failure; interrupted calls are retried inside.
long send_some(std::intptr_t s, const char* data, std::size_t size);
long recv_some(std::intptr_t s, char* data, std::size_t size);

}  // namespace qv::platform::sock
