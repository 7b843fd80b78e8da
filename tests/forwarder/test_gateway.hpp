#pragma once
// An in-test gateway for the forwarder: TLS on 127.0.0.1 with a certificate from a CA made at
// start, a client certificate from that CA required, and one WebSocket upgrade per connection
// answered as the chosen behaviour says. One thread per connection, blocking I/O; the
// destructor closes every connection and joins every thread.
//
//   TestGateway gw;                                   // behaviour Echo
//   auto target = gw.target("/v1/tunnel/s1/terminal");
//   gw.set_behaviour(TestGateway::Behaviour::Hand);   // upgraded streams go to the test
//   auto conn = gw.next_handed(std::chrono::seconds(10));
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/remote/tunnel.hpp"
#include "support.hpp"

namespace qv::forwarder_testing {

using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;

struct GatewayPki {
    channel::testing::Pem ca;
    channel::testing::Pem server;  // issued by ca
    channel::testing::Pem device;  // issued by ca, clientAuth; the desktop's identity
    std::string fingerprint;       // of the server's key
};
// Made once per test program.
const GatewayPki& gateway_pki();

class TestGateway {
public:
    enum class Behaviour {
        Echo,             // 101, then every message back as it came (Pings answered)
        Hand,             // 101, then the stream goes to the test (next_handed)
        Refuse,           // "HTTP/1.1 403 Forbidden" and close
        BadAccept,        // 101 with an accept value for another key
        Http10,           // "HTTP/1.0 101" with the right accept value
        NoAnswer,         // reads the request, answers nothing, holds the connection
        NoHandshake,      // takes the TCP connection, never starts TLS
        AnswerWithFrame,  // 101 and a Text frame "early" in the same write
    };

    // A stream after its upgrade, with the request head the gateway read.
    struct Upgraded {
        std::shared_ptr<TlsStream> stream;
        std::string head;
    };

    TestGateway();
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The forwarder's target for this gateway and `path`, with the device identity.
    remote::TunnelTarget target(const std::string& path) const;

    void set_behaviour(Behaviour b);
    std::optional<Upgraded> next_handed(std::chrono::milliseconds wait);
    // Every request head read so far, in order.
    std::vector<std::string> heads() const;
    // The next TLS alert read from a client, as "<level> <description>" ("fatal handshake failure").
    std::optional<std::string> next_alert(std::chrono::milliseconds wait);
    std::size_t connections() const;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<TlsStream> stream;
    };
    void accept_loop();
    static void on_tls_event(const SSL* ssl, int where, int value);
    void serve(std::shared_ptr<TlsStream> stream);
    // False when the stream went to the test.
    bool respond(const std::shared_ptr<TlsStream>& stream);

    asio::io_context io_;
    asio::ssl::context ctx_;
    Tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable handed_cv_;
    std::condition_variable alert_cv_;
    Behaviour behaviour_ = Behaviour::Echo;
    std::deque<Upgraded> handed_;
    std::deque<std::string> alerts_;
    std::vector<std::string> heads_;
    std::size_t connections_ = 0;
    bool stopping_ = false;
    std::list<Worker> workers_;
    std::thread acceptor_thread_;
};

// Reads an HTTP head one byte at a time (nothing after it), at most 65536 bytes.
template <class Stream>
std::string read_head(Stream& s) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && head.size() < 65536) {
        std::error_code ec;
        if (asio::read(s, asio::buffer(&c, 1), ec) != 1) break;
        head += c;
    }
    return head;
}

}  // namespace qv::forwarder_testing
