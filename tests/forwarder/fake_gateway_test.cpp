// The forwarder against the fake gateway (npm ws behind Node's https, device certificates from
// pairing): tunnels opened as the adapter opens them, its echo and stream, and its faults.
#include "fixture.hpp"

#include <nlohmann/json.hpp>

#include "gateway_peer.hpp"
#include "pairing.hpp"
#include "platform/webview/origin.hpp"
#include "tls.hpp"

namespace qv::forwarder_testing {
namespace {

// Compared byte for byte with all the local client receives; the length 18 is that of "tunnel
// unavailable".
const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 18\r\nConnection: close\r\n\r\ntunnel unavailable";

// Pairs with the gateway over pin-only TLS, as the desktop would, and keeps what it answered.
StoredRuntime pair_with(peers::GatewayPeer& gateway) {
    // On failure the runtime goes back without its pairing data. The checks are EXPECT with a
    // return, because gtest's ASSERT macros cannot be used in a function that returns a value.
    StoredRuntime runtime;
    auto keys = channel::generate_device_keypair();
    auto config = channel::pinned_client_config(gateway.fingerprint());
    EXPECT_TRUE(keys && config);
    if (!keys || !config) return runtime;
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    EXPECT_TRUE(config->configure(ctx.native_handle()));
    TlsStream tls(io, ctx);
    tls.lowest_layer().connect(Tcp::endpoint(asio::ip::address_v4::loopback(), gateway.port()));
    tls.handshake(asio::ssl::stream_base::client);
    const std::string body =
        channel::write_pair_request({gateway.pairing_code(), {"forwarder-test", keys->public_key_pem}});
    // HTTP/1.0 without keep-alive has the server close after its answer, so the read below can run
    // to the end of the stream instead of working out a length.
    const std::string request = "POST /v1/pair HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(tls, asio::buffer(request));
    std::string answer;
    std::error_code ec;
    // The read ends with an error even when all went well, since the end of the stream counts as
    // one. ec is therefore not checked; parsing the answer decides.
    asio::read(tls, asio::dynamic_buffer(answer), ec);
    auto paired = channel::read_pair_response(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_TRUE(paired) << answer;
    if (!paired) return runtime;
    // The request carried only the public key; the private key made here joins the certificate the
    // gateway returned.
    runtime = StoredRuntime{"0f1e2d", gateway.address(), "fake gateway", gateway.fingerprint(), paired->ca_pem,
                            paired->device_cert_pem, keys->private_key_pem, "2024-01-01T00:00:00Z"};
    return runtime;
}

// gateway must stay declared before runtime, whose initializer pairs with it. gtest builds a new
// fixture for each test, so faults and recorded requests do not carry over.
struct FakeGatewayTunnels : ::testing::Test {
    peers::GatewayPeer gateway{peers::GatewayPeer::Options{"empty", 0, {"--viewer-interval-ms", "5"}}};
    StoredRuntime runtime = pair_with(gateway);

    std::uint16_t port(const std::string& silo, remote::TunnelKind kind) {
        // A failure is reported here and gives port 0, so the caller's connect then fails too.
        auto p = remote::open_tunnel(runtime, silo, kind);
        EXPECT_TRUE(p) << service_error_debug(p.error());
        return p ? *p : 0;
    }
};

TEST_F(FakeGatewayTunnels, TerminalEchoesTextAsTextAndBinaryAsBinary) {
    Tunnel t;
    ASSERT_TRUE(t.open(port("dev-1", remote::TunnelKind::Terminal),
                       "Origin: " + std::string(webview::kOrigin) + "\r\nSec-WebSocket-Protocol: tty\r\n"))
        << t.answer;
    // The local client is told its subprotocol was accepted, although the checks at the end show
    // that the gateway never saw the request for it.
    EXPECT_TRUE(t.answer.ends_with("Sec-WebSocket-Protocol: tty\r\n\r\n")) << t.answer;
    t.send(raw_frame(0x1, true, "héllo", true));
    auto text = read_raw_frame(t.local);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->opcode, 0x1);
    EXPECT_FALSE(text->masked);
    EXPECT_EQ(text->payload, bytes("héllo"));
    // 300000 bytes are more than a 16-bit length can hold, so the frame uses the 64-bit form. The
    // pattern repeats every 251 bytes, which does not line up with power-of-two buffer sizes, so a
    // lost or swapped block shows.
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    t.send(raw_frame(0x2, true, big, true));
    auto binary = read_raw_frame(t.local);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->opcode, 0x2);
    EXPECT_EQ(binary->payload, bytes(big));

    // The gateway saw the tunnel path, the device certificate and nothing of the local request.
    auto seen = nlohmann::json::parse(gateway.requests());
    ASSERT_FALSE(seen.empty());
    // Pairing was recorded earlier, so the newest entry is the tunnel's upgrade.
    const auto& upgrade = seen.back();
    EXPECT_EQ(upgrade["route"], "/v1/tunnel");
    EXPECT_EQ(upgrade["path"], "/v1/tunnel/dev-1/terminal");
    EXPECT_FALSE(upgrade["client_fingerprint"].is_null());
    EXPECT_FALSE(upgrade["headers"].contains("sec-websocket-protocol")) << upgrade.dump();
    EXPECT_FALSE(upgrade["headers"].contains("origin")) << upgrade.dump();
}

TEST_F(FakeGatewayTunnels, ViewerGreetsThenStreamsNumberedFrames) {
    Tunnel t;
    ASSERT_TRUE(t.open(port("dev-1", remote::TunnelKind::Viewer), "", "/websockify")) << t.answer;
    auto greeting = read_raw_frame(t.local);  // sent with the gateway's 101
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->opcode, 0x1);
    EXPECT_EQ(greeting->payload, bytes("viewer dev-1"));
    for (std::uint64_t serial = 0; serial < 5; ++serial) {
        auto frame = read_raw_frame(t.local);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->opcode, 0x2);
        ASSERT_EQ(frame->payload.size(), 1024u);
        std::uint64_t got = 0;
        // The first eight bytes hold the serial, most significant first: seven zeros and a 3 give
        // 3. Starting at 0 and rising by one shows that no frame was lost or reordered after the
        // greeting.
        for (int i = 0; i < 8; ++i) got = (got << 8) | frame->payload[i];
        EXPECT_EQ(got, serial);
    }
}

TEST_F(FakeGatewayTunnels, GatewayFaultsReachTheLocalClientAsTheyShould) {
    struct Case {
        const char* name;
        std::string fault;
        std::string answer;
    };
    // Every fault must give the same 502, whether it strikes in the TLS handshake or in the
    // upgrade.
    const Case cases[] = {
        {"upgrade refused", R"({"name":"tunnel-refuse","status":403})", k502},
        {"wrong accept value", R"({"name":"tunnel-bad-accept"})", k502},
        {"closed without an answer", R"({"name":"close","route":"/v1/tunnel"})", k502},
        {"another server key", R"({"name":"wrong-server-key"})", k502},
        {"a chain to another CA", R"({"name":"other-ca"})", k502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.set_fault(c.fault);
        asio::io_context io;
        Tcp::socket local(io);
        // The fault is already set when port() runs, and port() still expects success: opening a
        // tunnel only yields a local port, and the fault shows as the answer to the connection
        // made there.
        local.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port("dev-1", remote::TunnelKind::Terminal)));
        // Written on a plain socket because Tunnel::open() reads only the head and expects a 101,
        // while this case needs the whole answer up to the close.
        asio::write(local, asio::buffer(upgrade_request(channel::new_websocket_key())));
        auto got = read_to_end(local);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.answer);
        // Cleared so that the next case meets its own fault only.
        gateway.clear_fault();
    }
}

TEST_F(FakeGatewayTunnels, ACloseFromTheGatewayIsPassedOnAndEndsTheTunnel) {
    // The gateway echoes one message and then closes, so the client must see the echo first and
    // the Close frame second.
    gateway.set_fault(R"({"name":"tunnel-close-after","messages":1})");
    Tunnel t;
    ASSERT_TRUE(t.open(port("dev-2", remote::TunnelKind::Terminal))) << t.answer;
    t.send(raw_frame(0x2, true, "0ls\r", true));
    auto echo = read_raw_frame(t.local);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, bytes("0ls\r"));
    auto close = read_raw_frame(t.local);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    const std::string reason = "closing after 1 messages";
    // The payload starts with the close code, high byte first: 0x03E8 is 1000, a normal closure.
    // The reason is appended separately because its first letter, c, is a hex digit and would be
    // read as part of the \xE8 escape within one literal.
    std::string expected = "\x03\xE8" + reason;
    EXPECT_EQ(close->payload, bytes(expected));
    // An empty result means the connection ended with no byte after the Close frame; a tunnel left
    // open would give nullopt once the guard time runs out.
    auto rest = read_to_end(t.local);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->empty());
}

}  // namespace
}  // namespace qv::forwarder_testing
