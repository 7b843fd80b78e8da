/*
 * Accepts connections on one thread and runs the handler for each on a thread of its own, closing
 * the descriptor when the handler returns. Waiting goes through a poll on both the socket and a
 * wake pipe, so one byte in that pipe ends all such waits at shutdown. The worker list is shared
 * between the accepting thread, the workers and the stopping thread under one mutex, and joins
 * happen outside that mutex because a worker takes it as its last step.
 */
#include "tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace qv::peers {

TcpServer::TcpServer(std::string host, std::uint16_t port, Handler handler) : handler_(std::move(handler)) {
    bool v6 = host.find(':') != std::string::npos;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0) {
        std::perror("test peer: listen");
        std::abort();
    }
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    // With port 0 the system has chosen the port at bind, so the number is read back from the
    // socket.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpServer::~TcpServer() {
    stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpServer::stop() {
    // Only the first caller goes on, so the explicit call and the destructor's do not join or
    // close twice.
    if (stopping_.exchange(true)) return;
    (void)!::write(wake_[1], "x", 1);
    // The acceptor goes first: once it has ended, no worker can be added behind the swap below.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    std::list<Worker> workers;
    {
        std::lock_guard lock(mu_);
        // Swapping moves the list nodes without relocating them, so the reference a running worker
        // holds to its own node stays valid.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
}

void TcpServer::join_finished() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(mu_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // Taken before the splice, after which the iterator walks the other list.
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (auto& w : finished) w.thread.join();
}

bool TcpServer::wait_readable(int fd, int ms) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        int rc = ::poll(p, 2, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // The wake byte is never read, so the pipe stays readable for every later wait too.
        // Checking it first lets a stop win over pending data.
        if (p[1].revents) return false;
        return true;
    }
}

void TcpServer::accept_loop() {
    for (;;) {
        if (!wait_readable(listen_fd_)) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        join_finished();
        // Held until the thread handle is stored: a worker needs this mutex to set done, so a node
        // marked done has a handle to join. Finished workers are joined before this, as that takes
        // the same mutex.
        std::lock_guard lock(mu_);
        Worker& w = workers_.emplace_back();
        w.thread = std::thread([this, fd, &w] {
            handler_(fd);
            ::close(fd);
            std::lock_guard done_lock(mu_);
            w.done = true;
        });
    }
}

bool TcpServer::write_all(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // A send may take only part of the data, hence the offset. MSG_NOSIGNAL makes a closed
        // connection a false return instead of a SIGPIPE that would end the program.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpServer::read_line(int fd, std::string& line, std::size_t limit) const {
    line.clear();
    char buf[8192];
    while (line.size() < limit) {
        if (!wait_readable(fd)) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        line.append(buf, static_cast<std::size_t>(n));
        // For "ab\ncd" the LF is at 2, so the line becomes "ab".
        if (auto lf = line.find('\n'); lf != std::string::npos) {
            line.resize(lf);
            return true;
        }
    }
    return true;
}

std::uint16_t unused_port() {
    // The socket stays bound, never listening, until the program ends: a connection is refused,
    // nothing else that binds takes the port meanwhile, and a peer of ours (SO_REUSEADDR) may still
    // listen on it later.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    // The port field stays 0, so bind picks a free one and getsockname reports it.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void wait_for_termination() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked first, so that the signal stays pending for sigwait instead of taking its default
    // action, which ends the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
}

}  // namespace qv::peers
