#pragma once
// Shared pieces of the forwarder tests: a clock that only moves when told, a listener started
// on the process's forwarder run time, a local client that speaks raw bytes and frames, one
// tunnel with the gateway's end in the test's hands, a watchdog for peers that stop answering,
// and the Node peers.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/remote/forwarder.hpp"
#include "platform/system/clock.hpp"
#include "test_gateway.hpp"
#include "ws/handshake.hpp"

namespace qv::forwarder_testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Time stands still until advance(); real waits for a stretch of it last at most 1 ms, so
// whoever waits on this clock looks again soon after every advance.
class ManualClock final : public platform::Clock {
public:
    platform::TimePoint now() override {
        std::lock_guard lock(mu_);
        return origin_ + offset_;
    }
    void sleep_for(platform::Duration d) override { advance(d); }
    platform::Duration to_real(platform::Duration d) override { return std::min<platform::Duration>(d, 1ms); }
    void advance(platform::Duration d) {
        std::lock_guard lock(mu_);
        offset_ += d;
    }
    platform::Duration elapsed() {
        std::lock_guard lock(mu_);
        return offset_;
    }

private:
    std::mutex mu_;
    platform::TimePoint origin_ = std::chrono::steady_clock::now();
    platform::Duration offset_{0};
};

// A listener of the forwarder's own run time for `target`; its port.
inline std::uint16_t start_listener(std::shared_ptr<const remote::TunnelTarget> target) {
    auto runtime = remote::forwarder_runtime();
    EXPECT_TRUE(runtime);
    if (!runtime) return 0;
    auto listener = remote::start_tunnel_listener(**runtime, std::move(target));
    EXPECT_TRUE(listener);
    return listener ? listener->port : 0;
}
inline std::uint16_t start_listener(remote::TunnelTarget target) {
    return start_listener(std::make_shared<const remote::TunnelTarget>(std::move(target)));
}

inline std::string upgrade_request(const std::string& key, const std::string& extra_headers = "",
                                   const std::string& path = "/") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + "\r\n" + extra_headers + "\r\n";
}

// Whether `s` has something to read (or its end) within `wait` of real time.
inline bool readable(Tcp::socket& s, std::chrono::milliseconds wait) {
#ifdef _WIN32
    WSAPOLLFD p{s.native_handle(), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, static_cast<int>(wait.count())) > 0;
#else
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
#endif
}

// Everything the peer sends until it closes; `guard` of real time bounds a peer that never does.
inline std::optional<std::string> read_to_end(Tcp::socket& s, std::chrono::milliseconds guard = 20s) {
    std::string out;
    char buf[4096];
    while (true) {
        if (!readable(s, guard)) return std::nullopt;
        std::error_code ec;
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return out;
        out.append(buf, n);
    }
}

// A WebSocket frame as it travelled: its header bits and the unmasked payload.
struct RawFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint8_t length_code = 0;  // the 7-bit length field: <126, 126 or 127
    Bytes payload;
};

// One frame, or nullopt when the stream ends or fails first (`ec` then says how).
template <class Stream>
std::optional<RawFrame> read_raw_frame(Stream& s, std::error_code& ec) {
    std::uint8_t h[2];
    if (asio::read(s, asio::buffer(h), ec) != 2) return std::nullopt;
    RawFrame f;
    f.fin = h[0] & 0x80;
    f.opcode = h[0] & 0x0F;
    f.masked = h[1] & 0x80;
    f.length_code = h[1] & 0x7F;
    std::uint64_t len = f.length_code;
    if (len >= 126) {
        std::uint8_t ext[8];
        std::size_t n = len == 126 ? 2 : 8;
        if (asio::read(s, asio::buffer(ext, n), ec) != n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (f.masked && asio::read(s, asio::buffer(key), ec) != 4) return std::nullopt;
    f.payload.resize(len);
    if (len && asio::read(s, asio::buffer(f.payload), ec) != len) return std::nullopt;
    for (std::size_t i = 0; i < len; ++i) f.payload[i] ^= key[i % 4];
    return f;
}
template <class Stream>
std::optional<RawFrame> read_raw_frame(Stream& s) {
    std::error_code ignored;
    return read_raw_frame(s, ignored);
}

// One frame's bytes; masked with a fixed key when `mask` is set.
inline std::string raw_frame(std::uint8_t opcode, bool fin, std::string_view payload, bool mask) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::uint8_t mask_bit = mask ? 0x80 : 0;
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(mask_bit | payload.size()));
    } else if (payload.size() <= 65535) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) out.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return out;
}

// A Close frame's payload: the code, big-endian, then the reason.
inline std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xFF));
    p += reason;
    return p;
}

// A local client connected through the forwarder and upgraded (101 read and checked).
struct Tunnel {
    asio::io_context io;
    Tcp::socket local{io};
    std::string answer;  // the 101 answer as read

    bool open(std::uint16_t port, const std::string& extra_headers = "", const std::string& path = "/") {
        std::error_code ec;
        local.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (ec) return false;
        const std::string key = channel::new_websocket_key();
        asio::write(local, asio::buffer(upgrade_request(key, extra_headers, path)), ec);
        if (ec) return false;
        answer = read_head(local);
        return answer.starts_with("HTTP/1.1 101 ") &&
               answer.find("Sec-WebSocket-Accept: " + *channel::websocket_accept_key(key) + "\r\n") != std::string::npos;
    }
    void send(const std::string& raw) { asio::write(local, asio::buffer(raw)); }
};

// One tunnel through a fresh listener, the gateway's end handed to the test.
struct HandedTunnel {
    TestGateway gw;
    std::shared_ptr<const remote::TunnelTarget> target;
    Tunnel local;
    std::shared_ptr<TlsStream> up;

    explicit HandedTunnel(const std::string& headers = "")
        : target(std::make_shared<const remote::TunnelTarget>(gw.target("/v1/tunnel/s1/terminal"))) {
        gw.set_behaviour(TestGateway::Behaviour::Hand);
        const std::uint16_t port = start_listener(target);
        EXPECT_TRUE(local.open(port, headers)) << local.answer;
        auto handed = gw.next_handed(10s);
        EXPECT_TRUE(handed);
        if (handed) up = handed->stream;
    }
    void to_gateway(const std::string& raw) { asio::write(local.local, asio::buffer(raw)); }
    void to_local(const std::string& raw) { asio::write(*up, asio::buffer(raw)); }
    std::optional<RawFrame> at_gateway() { return read_raw_frame(*up); }
    std::optional<RawFrame> at_local() { return read_raw_frame(local.local); }
    // True when the gateway's end is closed without a frame first.
    bool gateway_closed() {
        char c;
        std::error_code ec;
        return asio::read(*up, asio::buffer(&c, 1), ec) == 0 && ec;
    }
    // The same, false when the gateway's end has seen nothing within `wait` of real time. Only for
    // a gateway that holds no bytes it has read and not yet taken.
    bool gateway_closed_within(std::chrono::milliseconds wait) {
        return readable(up->next_layer(), wait) && gateway_closed();
    }
    // True when the local end is closed without a byte first.
    bool local_closed() {
        auto rest = read_to_end(local.local);
        return rest && rest->empty();
    }
    // Whether the tunnel's connection has let go of its target within `wait` of real time: only
    // the test and the listener's accept loop hold it then.
    bool released_within(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (target.use_count() > 2) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// Shuts the given sockets down for reading and writing when `limit` of real time passes before it
// is gone, so that a test whose peer stops answering fails instead of hanging.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::vector<channel::testing::NativeSocket> sockets)
        : limit_(limit), sockets_(std::move(sockets)), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool fired() {
        std::lock_guard lock(mu_);
        return fired_;
    }

private:
    void watch() {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, limit_, [this] { return done_; })) return;
        fired_ = true;
        for (auto fd : sockets_) channel::testing::unblock(fd);
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    std::chrono::milliseconds limit_;
    std::vector<channel::testing::NativeSocket> sockets_;
    std::thread thread_;
};

// A Node peer (tests/node) with the gateway's key material in a scratch folder (server.crt,
// server.key, ca.crt), given as its first argument; the folder goes again at the end. The peer
// prints "PORT <n>" once it listens.
struct NodePeer {
    channel::testing::TempDir scratch;
    std::string dir = scratch.path();
    std::optional<channel::testing::Subprocess> node;
    std::uint16_t port = 0;

    NodePeer(const std::string& script, const std::vector<std::string>& args) {
        const GatewayPki& pki = gateway_pki();
        channel::testing::write_file(dir + "/server.crt", pki.server.cert);
        channel::testing::write_file(dir + "/server.key", pki.server.key);
        channel::testing::write_file(dir + "/ca.crt", pki.ca.cert);
        std::vector<std::string> argv{"node", script, dir};
        argv.insert(argv.end(), args.begin(), args.end());
        node.emplace(argv);
        auto line = node->read_line(10000);
        if (line && line->starts_with("PORT ")) port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace qv::forwarder_testing
