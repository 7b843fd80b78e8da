// The gateway connection's TLS stream with a read and a write outstanding at once, through key
// updates that the gateway asks for: one while a long write waits on the socket, one after it.
// The stream's own answer must leave in order with its data, or the gateway can decrypt
// nothing after it; the gateway's records after each update must still read. And through a
// TLS 1.2 gateway (a Node echo server) that renegotiates again and again while data flows
// both ways.
#include "fixture.hpp"

#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tls.hpp"

#ifndef QV_NODE_PEER_DIR
#error "QV_NODE_PEER_DIR must name the folder of tls_renegotiating_peer.js"
#endif

namespace qv::forwarder_testing {
namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kChunks = 128;  // 8 MiB up, so the write is under way when the update comes

std::uint8_t up_byte(std::size_t offset) { return static_cast<std::uint8_t>((offset * 31 + (offset >> 16)) & 0xFF); }

TEST(ForwarderTls, KeyUpdatesDuringAndAfterALongWriteKeepBothDirectionsIntact) {
    TestGateway gw;
    gw.set_behaviour(TestGateway::Behaviour::Hand);
    const remote::TunnelTarget target = gw.target("/v1/tunnel/s1/terminal");
    auto config = channel::client_config_with_identity(target.ca_pem, target.fingerprint, target.device_cert_pem,
                                                       target.device_key_pem);
    ASSERT_TRUE(config);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ASSERT_TRUE(config->configure(ctx.native_handle()));

    asio::io_context io;
    std::unique_ptr<remote::TlsStream> tls;
    bool upgraded = false, wrote_all = false;
    std::string down;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto connected = co_await remote::connect_upstream_tls(ctx, "127.0.0.1", target.address, 10s);
        if (!connected) co_return;
        tls = std::move(*connected);
        const std::string request = channel::format_upgrade_request("127.0.0.1", target.path, channel::new_websocket_key());
        std::error_code ec;
        co_await asio::async_write(*tls, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
        auto head = co_await remote::read_http_head(*tls, tls->next_layer(), 10s);
        upgraded = !ec && head && head->starts_with("HTTP/1.1 101");
        if (!upgraded) co_return;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            Bytes chunk(kChunk);
            std::error_code wec;
            for (std::size_t c = 0; c < kChunks && !wec; ++c) {
                for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = up_byte(c * kChunk + i);
                co_await asio::async_write(*tls, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, wec));
            }
            wrote_all = !wec;
        }, asio::detached);
        char buf[256];
        while (down.size() < 32 + 6) {
            std::size_t n = co_await tls->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            down.append(buf, n);
        }
        // The second update came while nothing was being written: its answer leaves with this write.
        const std::string last = "last";
        co_await asio::async_write(*tls, asio::buffer(last), asio::redirect_error(asio::use_awaitable, ec));
    }, asio::detached);
    std::thread client([&] { io.run(); });

    auto handed = gw.next_handed(10s);
    ASSERT_TRUE(handed);
    TlsStream& gateway = *handed->stream;
    Bytes got(kChunk);
    std::size_t offset = 0, first_bad = SIZE_MAX;
    std::error_code ec;
    auto take = [&](std::size_t until) {
        while (offset < until && !ec) {
            std::size_t n = gateway.read_some(asio::buffer(got.data(), std::min(got.size(), until - offset)), ec);
            for (std::size_t i = 0; i < n && first_bad == SIZE_MAX; ++i) {
                if (got[i] != up_byte(offset + i)) first_bad = offset + i;
            }
            offset += n;
        }
    };
    // Slowly at first, so that the client's write waits on the socket with records queued.
    std::this_thread::sleep_for(50ms);
    take(kChunk);
    ASSERT_EQ(SSL_key_update(gateway.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    asio::write(gateway, asio::buffer(std::string("first after the key update, then")), ec);
    take(kChunk * kChunks);
    EXPECT_FALSE(ec) << ec.message() << " after " << offset << " bytes";
    EXPECT_EQ(offset, kChunk * kChunks);
    EXPECT_EQ(first_bad, SIZE_MAX);
    // Once more with the client's writes done.
    ASSERT_EQ(SSL_key_update(gateway.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    asio::write(gateway, asio::buffer(std::string("second")), ec);
    char last[4];
    asio::read(gateway, asio::buffer(last), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(last, ec ? 0 : 4), "last");

    client.join();
    EXPECT_TRUE(upgraded);
    EXPECT_TRUE(wrote_all);
    EXPECT_EQ(down, "first after the key update, thensecond");
    std::error_code ignored;
    gateway.lowest_layer().close(ignored);
}

// The echo peer, renegotiating every `every_ms`.
struct RenegotiatingPeer : NodePeer {
    explicit RenegotiatingPeer(int every_ms)
        : NodePeer(std::string(QV_NODE_PEER_DIR) + "/tls_renegotiating_peer.js", {std::to_string(every_ms)}) {}
};

TEST(ForwarderTls, RenegotiationsWhileDataFlowsBothWaysKeepTheStream) {
    ASSERT_FALSE(channel::testing::find_on_path("node").empty()) << "node is not on PATH";
    const remote::TunnelTarget target = TestGateway().target("/");  // the gateway's credentials
    auto config = channel::client_config_with_identity(target.ca_pem, target.fingerprint, target.device_cert_pem,
                                                       target.device_key_pem);
    ASSERT_TRUE(config);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ASSERT_TRUE(config->configure(ctx.native_handle()));

    struct Case {
        const char* name;
        int every_ms;       // the peer's pause between renegotiations
        std::size_t chunk;  // bytes per write
        int renegotiations;
    };
    const Case cases[] = {
        {"large writes", 200, 65536, 4},
        {"small writes", 300, 1000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenegotiatingPeer peer(c.every_ms);
        ASSERT_NE(peer.port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(peer.port);

        asio::io_context io;
        std::unique_ptr<remote::TlsStream> tls;
        bool stop = false, connected = false, wrote_all = false;
        std::size_t sent = 0, received = 0, first_bad = SIZE_MAX;
        std::error_code write_ec, read_ec;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto made = co_await remote::connect_upstream_tls(ctx, "127.0.0.1", address, 10s);
            if (!made) co_return;
            tls = std::move(*made);
            connected = true;
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                Bytes chunk(c.chunk);
                while (!stop && !write_ec) {
                    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = up_byte(sent + i);
                    co_await asio::async_write(*tls, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, write_ec));
                    if (!write_ec) sent += chunk.size();
                }
                // The reader takes the rest of the echo, renegotiations and all, and then ends.
                wrote_all = true;
                std::error_code ignored;
                if (received == sent) tls->close(ignored);
            }, asio::detached);
            Bytes buf(65536);
            while (true) {
                std::size_t n = co_await tls->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, read_ec));
                for (std::size_t i = 0; i < n && first_bad == SIZE_MAX; ++i) {
                    if (buf[i] != up_byte(received + i)) first_bad = received + i;
                }
                received += n;
                if (read_ec || (wrote_all && received == sent)) break;
            }
            std::error_code ignored;
            tls->close(ignored);
        }, asio::detached);
        std::mutex mu;
        std::condition_variable cv;
        bool ran = false;
        std::thread client([&] {
            io.run();
            std::lock_guard lock(mu);
            ran = true;
            cv.notify_all();
        });

        // The peer's count of renegotiations done, until it reaches the case's or the peer fails.
        std::string last;
        while (true) {
            auto line = peer.node->read_line(30000);
            if (!line) break;
            last = *line;
            if (!last.starts_with("RENEGOTIATED ") || std::stoi(last.substr(13)) >= c.renegotiations) break;
        }
        asio::post(io, [&] { stop = true; });
        {
            // Real time bounds only a stream that never ends.
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, 30s, [&] { return ran; })) {
                asio::post(io, [&] {
                    std::error_code ignored;
                    if (tls) tls->close(ignored);
                });
            }
        }
        client.join();

        EXPECT_TRUE(connected);
        EXPECT_EQ(last, "RENEGOTIATED " + std::to_string(c.renegotiations));
        EXPECT_FALSE(write_ec) << write_ec.message();
        EXPECT_TRUE(!read_ec || (read_ec == asio::error::operation_aborted && wrote_all)) << read_ec.message();
        EXPECT_GT(sent, 0u);
        EXPECT_EQ(received, sent);
        EXPECT_EQ(first_bad, SIZE_MAX);
    }
}

}  // namespace
}  // namespace qv::forwarder_testing
