// The relay's end as its peers see it: what each connection's peer must still get after a
// forwarded Close or any other end, however it reads and sends. Time goes by the manual clock
// wherever a limit comes into it.
#include "fixture.hpp"

#include <thread>

#include "adapter/remote/relay.hpp"

namespace qv::forwarder_testing {
namespace {

// A message of `size` bytes whose bytes tell its number.
std::string numbered(std::size_t n, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + n * 13) & 0xFF);
    return s;
}

// The relay ends right after it has passed a Close on (or seen a stream end), yet what it wrote
// must arrive: a peer that goes on sending meanwhile must not meet a closed connection, which
// answers with a reset and drops whatever was still on its way to that peer.
TEST(Relay, AGatewaysMessagesAndItsCloseAllReachAClientThatKeepsTyping) {
    HandedTunnel t;
    ASSERT_TRUE(t.up);
    constexpr std::size_t kMessages = 128;
    constexpr std::size_t kSize = 65536;
    const std::string bye = close_payload(1000, "bye");
    std::string output;
    for (std::size_t i = 0; i < kMessages; ++i) output += raw_frame(0x2, true, numbered(i, kSize), false);
    output += raw_frame(0x8, true, bye, false);
    Watchdog guard(60s, {t.local.local.native_handle(), t.up->next_layer().native_handle()});
    std::thread gateway([&] {
        std::error_code ignored;
        asio::write(*t.up, asio::buffer(output), ignored);
    });
    std::size_t intact = 0;
    std::optional<RawFrame> close;
    std::error_code ec;
    while (auto f = read_raw_frame(t.local.local, ec)) {
        if (f->opcode == 0x8) {
            close = std::move(f);
            break;
        }
        if (f->opcode != 0x2 || f->payload != bytes(numbered(intact, kSize))) break;
        ++intact;
        // Slower than the relay, so that much of what it wrote is still on its way at the Close.
        std::this_thread::sleep_for(1ms);
        std::error_code ignored;
        asio::write(t.local.local, asio::buffer(raw_frame(0x1, true, "k", true)), ignored);  // a keystroke
    }
    gateway.join();
    EXPECT_EQ(intact, kMessages) << ec.message();
    ASSERT_TRUE(close) << ec.message();
    EXPECT_EQ(close->payload, bytes(bye));
    char c;
    t.local.local.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "the end of the stream, not a reset: " << ec.message();
    EXPECT_FALSE(guard.fired());
}

TEST(Relay, AClientsMessagesAndItsEndAllReachAGatewayThatKeepsSending) {
    struct Case {
        const char* name;
        bool close;  // the client ends with a Close, else by ending its sending direction
    };
    const Case cases[] = {
        {"the client sends a Close", true},
        {"the client ends its sending direction", false},
    };
    constexpr std::size_t kMessages = 64;
    constexpr std::size_t kSize = 65536;
    const std::string bye = close_payload(1000, "bye");
    const std::string output = raw_frame(0x2, true, std::string(1024, 'o'), false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        std::string input;
        for (std::size_t i = 0; i < kMessages; ++i) input += raw_frame(0x2, true, numbered(i, kSize), true);
        if (c.close) input += raw_frame(0x8, true, bye, true);
        Watchdog guard(60s, {t.local.local.native_handle(), t.up->next_layer().native_handle()});
        std::thread client([&] {
            std::error_code ec;
            asio::write(t.local.local, asio::buffer(input), ec);
            if (!c.close) t.local.local.shutdown(Tcp::socket::shutdown_send, ec);
            char sink[16384];  // the gateway's output, dropped
            while (!ec) t.local.local.read_some(asio::buffer(sink), ec);
        });
        std::size_t intact = 0;
        std::optional<RawFrame> close;
        std::error_code ec;
        while (true) {
            // Output between every two messages read, and reading slower than the relay writes.
            asio::write(*t.up, asio::buffer(output), ec);
            if (ec) break;
            std::this_thread::sleep_for(1ms);
            auto f = read_raw_frame(*t.up, ec);
            if (!f) break;
            if (f->opcode == 0x8) {
                close = std::move(f);
                read_raw_frame(*t.up, ec);  // to the end
                break;
            }
            if (f->opcode != 0x2 || f->payload != bytes(numbered(intact, kSize))) break;
            ++intact;
        }
        client.join();
        EXPECT_EQ(intact, kMessages) << ec.message();
        EXPECT_EQ(close.has_value(), c.close);
        if (close) {
            EXPECT_EQ(close->payload, bytes(bye));
        }
        EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << "the end of the stream, not a reset: " << ec.message();
        EXPECT_FALSE(guard.fired());
    }
}

// Bytes that have come to `s` and wait to be read.
std::size_t waiting_input(Tcp::socket& s) {
    asio::socket_base::bytes_readable readable_bytes;
    std::error_code ignored;
    s.io_control(readable_bytes, ignored);
    return readable_bytes.get();
}

// After the end each connection stays open until its peer has taken all that the relay wrote,
// what the peer sends meanwhile read and dropped, however long the peer takes while it takes
// something; one whose peer takes nothing for kRelayIdleTimeout is closed then.
TEST(Relay, EachConnectionLingersUntilItsPeerHasTakenAllThatWasWritten) {
    struct Case {
        const char* name;
        bool to_gateway;                  // the relay's last output goes to the gateway, else to the client
        platform::Duration reads_after;   // of the manual clock; the peer reads nothing before
        bool reads;                       // false: it never reads, and the connection is given up on
    };
    const Case cases[] = {
        {"the gateway reads after 10 s, sending meanwhile", true, 10s, true},
        {"the client reads after 10 s, sending meanwhile", false, 10s, true},
        {"the gateway reads after 299 s", true, remote::kRelayIdleTimeout - 1s, true},
        {"the gateway never reads", true, remote::kRelayIdleTimeout - 1s, false},
    };
    constexpr std::size_t kMessages = 4;
    constexpr std::size_t kSize = 65536;
    const std::string bye = close_payload(1000, "bye");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        platform::ScopedClock use(clock);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        Tcp::socket& reader = c.to_gateway ? t.up->next_layer() : t.local.local;
        Tcp::socket& other = c.to_gateway ? t.local.local : t.up->next_layer();
        std::string output;
        for (std::size_t i = 0; i < kMessages; ++i) output += raw_frame(0x2, true, numbered(i, kSize), c.to_gateway);
        output += raw_frame(0x8, true, bye, c.to_gateway);
        if (c.to_gateway) t.to_gateway(output);
        else t.to_local(output);
        // The relay has ended once the side that sent the Close sees the end of its stream.
        EXPECT_TRUE(c.to_gateway ? t.local_closed() : t.gateway_closed_within(10s));
        std::error_code ignored;
        other.shutdown(Tcp::socket::shutdown_send, ignored);
        ASSERT_LT(waiting_input(reader), output.size()) << "all of it has come already: nothing to linger for";

        // The peer goes on sending, and reads nothing yet.
        const std::string typing = raw_frame(0x1, true, "k", !c.to_gateway);
        for (auto waited = platform::Duration::zero(); waited < c.reads_after; waited += 1s) {
            if (c.to_gateway) t.to_local(typing);
            else t.to_gateway(typing);
            clock->advance(1s);
        }
        EXPECT_FALSE(t.released_within(100ms)) << "closed before its peer took what it was sent";
        if (!c.reads) {
            // Given up on once it has taken nothing for the limit; the last bytes its system took
            // may have gone in a little after the end.
            while (!t.released_within(100ms) && clock->elapsed() < 2 * remote::kRelayIdleTimeout) clock->advance(10s);
            EXPECT_TRUE(t.released_within(10s));
            EXPECT_LT(clock->elapsed(), 2 * remote::kRelayIdleTimeout);
            continue;
        }
        std::size_t intact = 0;
        std::optional<RawFrame> close;
        std::error_code ec;
        while (true) {
            auto f = c.to_gateway ? read_raw_frame(*t.up, ec) : read_raw_frame(t.local.local, ec);
            if (!f) break;
            if (f->opcode == 0x8) {
                close = std::move(f);
                break;
            }
            if (f->payload != bytes(numbered(intact, kSize))) break;
            ++intact;
        }
        EXPECT_EQ(intact, kMessages) << ec.message();
        ASSERT_TRUE(close) << ec.message();
        EXPECT_EQ(close->payload, bytes(bye));
        // Taken, and the peer sends nothing more: the tunnel lets go once it has been quiet a
        // while, though neither peer has ended its side.
        clock->advance(remote::kRelayLingerQuiet);
        EXPECT_TRUE(t.released_within(10s));
        char byte;
        reader.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof) << "the end of the stream, not a reset: " << ec.message();
    }
}

}  // namespace
}  // namespace qv::forwarder_testing
