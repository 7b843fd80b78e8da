/*
 * Runs the fake gateway as a child process with pipes on its stdin and stdout, and talks to its
 * control interface over loopback HTTP. The constructor spawns the program, waits for one line on
 * its stdout and hands that to take_ready_line, which sets the control port that call depends on.
 * The write end of the stdin pipe stays open in stdin_fd_ meanwhile, since its closing tells the
 * gateway to exit. stop closes it, reaps the child and removes a scratch folder; it also cleans up
 * when the constructor fails from the spawn on.
 */
#include "gateway_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace qv::peers {

namespace fs = std::filesystem;

namespace {

constexpr int kReadyTimeoutMs = 60000;

std::string make_scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp writes the folder's real name over the six X's in place, so pattern is both its
    // input and the result.
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/qv-gateway-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("gateway peer: cannot make a scratch folder");
    return pattern;
}

// Reads one line from `fd` within the time-out; the rest of the stream stays unread.
std::string read_ready_line(int fd) {
    std::string line;
    // One deadline covers the whole line: the time left is worked out anew for each byte, so a
    // slow trickle of output does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("gateway peer: no ready line in time");
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the check of the time left ends
        // the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) throw std::runtime_error("gateway peer: exited before its ready line (see its standard error)");
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

GatewayPeer::GatewayPeer(Options options)
    : dir_(options.dir.empty() ? make_scratch_dir() : options.dir), own_dir_(options.dir.empty()) {
    std::vector<std::string> argv = {QV_NODE_PATH, QV_FAKE_GATEWAY_SCRIPT, "--dir", dir_, "--port",
                                     std::to_string(options.port), "--world", options.world};
    if (!own_dir_) argv.push_back("--persist");
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn; the
    // null pointer ends the list.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    // Close-on-exec on every end, so that no other child keeps the gateway's stdin open.
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("gateway peer: pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("gateway peer: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // Stored before the spawn is judged, so that stop() closes it on either failure below. A
    // constructor that throws gets no destructor call, hence the explicit stop().
    stdin_fd_ = in_pipe[1];
    if (spawned != 0) {
        ::close(out_pipe[0]);
        stop();
        throw std::runtime_error(std::string("gateway peer: cannot start ") + QV_NODE_PATH);
    }
    pid_ = pid;
    try {
        take_ready_line(read_ready_line(out_pipe[0]));
    } catch (...) {
        ::close(out_pipe[0]);
        stop();
        throw;
    }
    // Nothing more comes on stdout; closing our end is harmless.
    ::close(out_pipe[0]);
}

GatewayPeer::~GatewayPeer() { stop(); }

void GatewayPeer::stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0) {
        // The gateway exits when its stdin ends; give it a moment, then make sure.
        bool reaped = false;
        // 200 tries 10 ms apart give the gateway about two seconds.
        for (int i = 0; i < 200 && !reaped; ++i) {
            reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    std::error_code ec;
    // Errors go to ec and are dropped, as stop() also runs in the destructor.
    if (own_dir_ && !dir_.empty()) fs::remove_all(dir_, ec);
}

std::string GatewayPeer::call(const char* method, const std::string& path, const std::string& body) const {
    httplib::Client client("127.0.0.1", control_port_);
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    httplib::Result res = std::string(method) == "GET" ? client.Get(path)
                                                       : client.Post(path, body, "application/json");
    // An empty result means that no HTTP answer came at all; a refusal by the gateway is the case
    // below.
    if (!res) throw std::runtime_error("gateway peer: control " + path + " unreachable");
    if (res->status != 200) {
        throw std::runtime_error("gateway peer: control " + path + " answered " + std::to_string(res->status) +
                                 ": " + res->body);
    }
    return res->body;
}

}  // namespace qv::peers
