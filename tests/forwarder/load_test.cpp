// Many tunnels at once through one listener: every byte arrives, in order, in its own tunnel.
#include "fixture.hpp"

#include <atomic>
#include <thread>

#include "ws/codec.hpp"

namespace qv::forwarder_testing {
namespace {

constexpr std::size_t kTunnels = 100;
constexpr std::size_t kBytesEachWay = 1 << 20;
// Every length form of the codec, cycled until a tunnel has sent its mebibyte.
constexpr std::size_t kSizes[] = {1, 125, 126, 4096, 65535, 65536, 100000};

// The shift by 11 adds one every 2048 bytes, so the 256-byte cycle does not simply repeat: tunnel
// 3 has 21 at offset 0 and 22 at offset 2048. As 7 is odd, no two of the hundred tunnels share a
// byte at the same offset, which shows up crossed streams.
std::uint8_t pattern(std::size_t tunnel, std::size_t offset) {
    return static_cast<std::uint8_t>((offset * 131 + tunnel * 7 + (offset >> 11)) & 0xFF);
}

// One cycle of kSizes is 235419 bytes, so four cycles leave 106900. Five more full sizes follow
// and the last is cut to 37017, giving 34 messages that add up to exactly kBytesEachWay.
std::vector<std::size_t> message_sizes() {
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (std::size_t i = 0; total < kBytesEachWay; ++i) {
        std::size_t n = std::min(kSizes[i % std::size(kSizes)], kBytesEachWay - total);
        sizes.push_back(n);
        total += n;
    }
    return sizes;
}

struct Outcome {
    bool upgraded = false;
    std::size_t received = 0;
    std::size_t first_bad = SIZE_MAX;  // offset of the first wrong byte or size
    // Set when the receive loop ends, even after a mismatch; it stays false if connecting or
    // upgrading failed.
    bool done = false;
};

// One local client; the sender holds it too, so whichever side stops last lets it go.
struct Client {
    explicit Client(const asio::any_io_executor& executor) : socket(executor) {}
    // Declared before the writer and reader, which hold references to it.
    Tcp::socket socket;
    channel::WsWriter<Tcp::socket&> out{socket, channel::WsRole::Client};
    channel::WsReader<Tcp::socket&> in{socket, channel::WsRole::Client};
};

// Runs detached and can outlast run_tunnel's locals, so everything comes in by value.
asio::awaitable<void> send_all(std::shared_ptr<Client> client, std::size_t tunnel, std::vector<std::size_t> sizes) {
    std::size_t offset = 0;
    for (std::size_t n : sizes) {
        Bytes message(n);
        for (std::size_t i = 0; i < n; ++i) message[i] = pattern(tunnel, offset + i);
        std::span<const std::uint8_t> view = message;
        auto written = co_await client->out.async_write_binary(view);
        // A failed write is not reported here; the receiving side comes up short instead.
        if (!written) co_return;
        offset += n;
    }
}

asio::awaitable<void> run_tunnel(std::uint16_t port, std::size_t tunnel, Outcome& outcome) {
    const auto sizes = message_sizes();
    auto executor = co_await asio::this_coro::executor;
    auto client = std::make_shared<Client>(executor);
    Tcp::socket& socket = client->socket;
    std::error_code ec;
    co_await socket.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::string key = channel::new_websocket_key();
    const std::string request = upgrade_request(key);
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
    auto head = co_await remote::read_http_head(socket, socket, std::chrono::seconds(60));
    // A failed request write is noticed only here, after the attempt to read the answer.
    if (ec || !head || *head != channel::format_upgrade_response(*channel::websocket_accept_key(key))) co_return;
    outcome.upgraded = true;

    // Sending and receiving go on at once, or the tunnel's flow control would stop both.
    asio::co_spawn(executor, send_all(client, tunnel, sizes), asio::detached);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        auto read = co_await client->in.async_read_message();
        if (!read || !*read) break;
        auto* binary = std::get_if<channel::WsBinary>(&**read);
        if (!binary || binary->bytes.size() != sizes[k]) {
            // The sizes must match too, so merged or split messages count as wrong from their
            // first byte.
            outcome.first_bad = outcome.received;
            break;
        }
        for (std::size_t i = 0; i < binary->bytes.size(); ++i) {
            if (binary->bytes[i] != pattern(tunnel, outcome.received + i)) {
                outcome.first_bad = outcome.received + i;
                break;
            }
        }
        // The inner break left only the byte loop; a bad message is not added to the count.
        if (outcome.first_bad != SIZE_MAX) break;
        outcome.received += binary->bytes.size();
    }
    outcome.done = true;
    // A sender still writing now fails and lets go of its share of the client.
    socket.close(ec);
}

TEST(ForwarderLoad, HundredConcurrentTunnelsEachCarryAMebibyteBothWaysIntact) {
    TestGateway gw;
    const std::uint16_t port = start_listener(gw.target("/v1/tunnel/s1/viewer"));
    asio::io_context io;
    // Sized once, as each coroutine keeps a reference to its element.
    std::vector<Outcome> outcomes(kTunnels);
    for (std::size_t i = 0; i < kTunnels; ++i) {
        // Each tunnel's strand also runs its sender, so two threads never use one socket at once.
        asio::co_spawn(asio::make_strand(io), run_tunnel(port, i, outcomes[i]), asio::detached);
    }
    std::thread helper([&] { io.run(); });
    // Returns when no coroutine has work left; after the join the outcomes can be read without a
    // lock.
    io.run();
    helper.join();
    for (std::size_t i = 0; i < kTunnels; ++i) {
        SCOPED_TRACE("tunnel " + std::to_string(i));
        EXPECT_TRUE(outcomes[i].upgraded);
        EXPECT_TRUE(outcomes[i].done);
        EXPECT_EQ(outcomes[i].first_bad, SIZE_MAX);
        EXPECT_EQ(outcomes[i].received, kBytesEachWay);
    }
    EXPECT_EQ(gw.connections(), kTunnels);
}

}  // namespace
}  // namespace qv::forwarder_testing
