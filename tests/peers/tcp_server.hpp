#pragma once
// A tiny loopback TCP server for the test peers: one thread accepts, one thread per
// connection runs the handler; a finished connection's thread is joined at the next accept, so
// the server takes any number of connections one after another. stop() (also run by the
// destructor) wakes every handler that waits through wait_readable() and joins all threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::peers {

class TcpServer {
public:
    using Handler = std::function<void(int fd)>;

    // Listens on host:port (port 0 picks a free one). Aborts when it cannot listen.
    TcpServer(std::string host, std::uint16_t port, Handler handler);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    void stop();
    // Blocks until `fd` is readable (true) or the server stops or `ms` passes (false).
    bool wait_readable(int fd, int ms = -1) const;
    bool stopping() const { return stopping_.load(); }

    // Helpers for handlers.
    static bool write_all(int fd, std::string_view data);
    // Reads up to and excluding the first LF (at most `limit` bytes); false on EOF first.
    bool read_line(int fd, std::string& line, std::size_t limit = 1 << 20) const;

private:
    struct Worker {
        std::thread thread;
        bool done = false;  // set under mu_ as the handler's thread ends
    };

    void accept_loop();
    void join_finished();

    Handler handler_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::list<Worker> workers_;  // a node stays put until its thread has been joined
};

// A port on 127.0.0.1 that nothing listens on, held for the test program (a peer may listen on it).
std::uint16_t unused_port();
// Blocks the calling program until SIGTERM or SIGINT arrives (the peer programs' main loop).
void wait_for_termination();

}  // namespace qv::peers
