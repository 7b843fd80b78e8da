#pragma once
// A loopback WebSocket endpoint speaking the agent terminal's "tty" typed-frame protocol: a tiny line
// echo. Input frames ('0') are echoed; Enter answers the line back; size frames ('{', '1') are noted.
// A browser's plain GET of "/" gets a terminal page on the same port's WebSocket, as a runtime's
// terminal address answers.
#include <atomic>
#include <mutex>
#include <set>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qv::demo {

class TtyServer {
public:
    // Listens on 127.0.0.1:port; ok() is false when the port is taken.
    TtyServer(std::uint16_t port, std::string greeting);
    ~TtyServer();
    TtyServer(const TtyServer&) = delete;
    TtyServer& operator=(const TtyServer&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // Ends every open session with a normal close, as a silo's terminal ends when the silo stops.
    void close_sessions();

private:
    void accept_loop();
    void serve(int fd);

    int fd_ = -1;
    std::uint16_t port_;
    std::string greeting_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::set<int> clients_;
    std::vector<std::thread> workers_;
};

// The Sec-WebSocket-Accept value for a client key.
std::string websocket_accept(const std::string& key);

}  // namespace qv::demo
