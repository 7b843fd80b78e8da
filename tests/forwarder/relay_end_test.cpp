// The relay's end as its peers see it: what each connection's peer must still get after a
// forwarded Close or any other end, however it reads and sends, and what bounds the time and the
// bytes that a peer may hold an ended relay with. Time goes by the manual clock wherever a limit
// comes into it.
#include "fixture.hpp"

#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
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

// What a peer read of numbered messages of `size` bytes up to a Close: how many came whole and
// in order, and the Close (none when the stream ended or a message was wrong before it).
struct Arrived {
    std::size_t intact = 0;
    std::optional<RawFrame> close;
    std::error_code ec;
};
template <class Stream>
Arrived read_numbered_until_close(Stream& s, std::size_t size) {
    Arrived got;
    while (auto f = read_raw_frame(s, got.ec)) {
        if (f->opcode == 0x8) {
            got.close = std::move(f);
            break;
        }
        if (f->payload != bytes(numbered(got.intact, size))) break;
        ++got.intact;
    }
    return got;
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

// Bytes that have come to the socket `fd` and wait to be read; for a socket that another thread
// writes to.
std::size_t input_of(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Bytes that have come to `s` and wait to be read.
std::size_t waiting_input(Tcp::socket& s) {
    asio::socket_base::bytes_readable readable_bytes;
    std::error_code ignored;
    s.io_control(readable_bytes, ignored);
    return readable_bytes.get();
}

// Whether `s` meets a reset (or any failure of its connection) within `wait` of real time.
bool fails_within(Tcp::socket& s, std::chrono::milliseconds wait) {
    pollfd p{s.native_handle(), 0, 0};  // only failures and hang-ups are told
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Until the bytes waiting in `s` have not grown for longer than a delayed acknowledgement may
// wait (at most 10 s of real time): a peer's buffer that has filled, and its system has told the
// sender so. Their count then.
std::size_t settled_input(Tcp::socket& s) {
    std::size_t last = waiting_input(s);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(250ms);
        const std::size_t now = waiting_input(s);
        if (now == last && now > 0) return now;
        last = now;
    }
    return last;
}

// After the end each connection stays open until its peer has taken all that the relay wrote and
// ended its side, what the peer sends meanwhile read and dropped, however long the peer takes
// while it takes something; one whose peer takes nothing for kRelayIdleTimeout is closed then.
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
        // What the peer's system takes without the peer reading has come before the clock moves.
        ASSERT_LT(settled_input(reader), output.size()) << "all of it has come already: nothing to linger for";

        // The peer goes on sending, and reads nothing yet.
        const std::string typing = raw_frame(0x1, true, "k", !c.to_gateway);
        for (auto waited = platform::Duration::zero(); waited < c.reads_after; waited += 1s) {
            if (c.to_gateway) t.to_local(typing);
            else t.to_gateway(typing);
            clock->advance(1s);
        }
        EXPECT_FALSE(t.released_within(100ms)) << "closed before its peer took what it was sent";
        if (!c.reads) {
            // Given up on once it has taken nothing for the limit, counted from the end: the clock
            // stops at the first step past it, and real time is given for the relay to see that.
            while (!t.released_within(100ms) && clock->elapsed() < remote::kRelayIdleTimeout) clock->advance(10s);
            EXPECT_TRUE(t.released_within(60s)) << "the linger counts within the limit";
            continue;
        }
        const Arrived got = c.to_gateway ? read_numbered_until_close(*t.up, kSize)
                                        : read_numbered_until_close(t.local.local, kSize);
        EXPECT_EQ(got.intact, kMessages) << got.ec.message();
        ASSERT_TRUE(got.close) << got.ec.message();
        EXPECT_EQ(got.close->payload, bytes(bye));
        std::error_code ec;
        // Taken, and the peer ends its side: the tunnel lets go.
        EXPECT_FALSE(t.released_within(100ms)) << "closed before its peer ended its side";
        reader.shutdown(Tcp::socket::shutdown_send, ignored);
        EXPECT_TRUE(t.released_within(10s));
        char byte;
        reader.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof) << "the end of the stream, not a reset: " << ec.message();
    }
}

// Acknowledged is not read: a peer whose system has taken the backlog and the Close, busy a while
// before it reads them, that sends twice first and stops at its first failed write (as the Node
// `ws` client and Python peers do), must find its connection open and then get everything.
TEST(Relay, APeerThatSendsBeforeItReadsItsBacklogGetsAllOfIt) {
    struct Case {
        const char* name;
        bool busy_gateway;  // the relay's last output goes to the gateway, else to the client
    };
    const Case cases[] = {
        {"the gateway is busy", true},
        {"the client is busy", false},
    };
    constexpr std::size_t kMessages = 16;
    constexpr std::size_t kSize = 1024;  // all of it fits the peer's buffer: its system takes it at once
    const std::string bye = close_payload(1000, "bye");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        platform::ScopedClock use(clock);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        Watchdog guard(30s, {t.local.local.native_handle(), t.up->next_layer().native_handle()});
        std::string output;
        for (std::size_t i = 0; i < kMessages; ++i) output += raw_frame(0x2, true, numbered(i, kSize), c.busy_gateway);
        output += raw_frame(0x8, true, bye, c.busy_gateway);
        if (c.busy_gateway) t.to_gateway(output);
        else t.to_local(output);
        // The relay has ended once the side that sent the Close sees the end of its stream.
        ASSERT_TRUE(c.busy_gateway ? t.local_closed() : t.gateway_closed_within(10s));
        Tcp::socket& busy = c.busy_gateway ? t.up->next_layer() : t.local.local;
        ASSERT_GT(settled_input(busy), 0u);  // all of it in the peer's buffer, and acknowledged

        // Busy for 300 ms, the backlog unread; then two messages, the second after the answer to
        // the first would have come.
        clock->advance(300ms);
        EXPECT_FALSE(t.released_within(200ms)) << "closed on a peer that had not read its backlog";
        const std::string typed = raw_frame(0x1, true, "k", !c.busy_gateway);
        auto send = [&] {
            std::error_code ec;
            if (c.busy_gateway) asio::write(*t.up, asio::buffer(typed), ec);
            else asio::write(t.local.local, asio::buffer(typed), ec);
            return !ec;
        };
        bool sent = send();
        if (sent) {
            fails_within(busy, 100ms);
            sent = send();
        }
        if (!sent) {
            ADD_FAILURE() << "a write failed: a peer that stops there loses the backlog and the Close";
            continue;
        }

        const Arrived got = c.busy_gateway ? read_numbered_until_close(*t.up, kSize)
                                        : read_numbered_until_close(t.local.local, kSize);
        EXPECT_EQ(got.intact, kMessages) << got.ec.message();
        ASSERT_TRUE(got.close) << got.ec.message();
        EXPECT_EQ(got.close->payload, bytes(bye));
        std::error_code ec;
        char byte;
        busy.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof) << "the end of the stream, not a reset: " << ec.message();
        // Both peers end their sides, as compliant ones do: then the tunnel lets go.
        std::error_code ignored;
        t.local.local.shutdown(Tcp::socket::shutdown_send, ignored);
        t.up->next_layer().shutdown(Tcp::socket::shutdown_send, ignored);
        EXPECT_TRUE(t.released_within(10s));
        EXPECT_FALSE(guard.fired());
    }
}

// A peer that takes none of what waits for it ends its tunnel once it has taken nothing for the
// idle limit, though what it sends now and then keeps the tunnel from idling; one that takes what
// it is sent keeps its tunnel, though it sends nothing. The gateway keeps printing meanwhile.
TEST(Relay, APeerThatTakesNothingForTheIdleLimitEndsItsTunnel) {
    struct Case {
        const char* name;
        bool reads;  // else it sends a message every 10 s
    };
    const Case cases[] = {
        {"a client that never reads, sending a message every 10 s", false},
        {"a client that reads what has come every 10 s, sending nothing", true},
    };
    constexpr auto kStep = 10s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        platform::ScopedClock use(clock);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        Watchdog guard(60s, {t.local.local.native_handle(), t.up->next_layer().native_handle()});
        std::atomic<bool> printing{true};
        std::atomic<std::size_t> printed{0};  // messages
        std::thread gateway([&] {
            const std::string output = raw_frame(0x2, true, std::string(65536, 'o'), false);
            std::error_code ec;
            while (!ec) {
                asio::write(*t.up, asio::buffer(output), ec);
                ++printed;
            }
            printing = false;
        });
        // The client's buffer fills before its clock starts.
        ASSERT_GT(settled_input(t.local.local), 0u);
        std::vector<char> sink(65536);
        const int gateway_socket = t.up->next_layer().native_handle();
        auto step = [&] {
            if (c.reads) {
                // What has come, until the gateway prints again: the relay has then written on
                // and read the gateway anew, before the clock moves.
                const std::size_t before = printed;
                for (int i = 0; i < 10000 && printed == before; ++i) {
                    if (waiting_input(t.local.local) > 0) t.local.local.read_some(asio::buffer(sink));
                    else std::this_thread::sleep_for(1ms);
                }
            } else {
                // The message is through once the gateway's system holds it; the gateway never reads.
                const std::size_t before = input_of(gateway_socket);
                t.local.send(raw_frame(0x1, true, "k", true));
                for (int i = 0; i < 10000 && input_of(gateway_socket) == before; ++i) std::this_thread::sleep_for(1ms);
            }
            clock->advance(kStep);
        };
        while (clock->elapsed() < remote::kRelayIdleTimeout - kStep) step();
        EXPECT_FALSE(t.released_within(200ms)) << "ended before its peer had taken nothing for the limit";
        if (c.reads) {
            while (clock->elapsed() < 2 * remote::kRelayIdleTimeout) step();
            EXPECT_FALSE(t.released_within(200ms)) << "a client that reads was cut";
            EXPECT_TRUE(printing);
            t.local.local.close();  // the client goes: the tunnel ends, and the gateway's output with it
        } else {
            // The clock stops a little past the limit, and real time is given for the relay to see it.
            while (!t.released_within(100ms) && clock->elapsed() < remote::kRelayIdleTimeout + 3 * kStep) step();
            EXPECT_GE(clock->elapsed(), remote::kRelayIdleTimeout);
            EXPECT_TRUE(t.released_within(60s)) << "not cut at the limit";
        }
        gateway.join();
        EXPECT_TRUE(t.released_within(10s));
        EXPECT_FALSE(guard.fired());
    }
}

// After the end a peer that goes on sending is read only so far: one that floods is read no more
// once it has sent kRelayDrainLimit and then let go, having taken everything; one that sends now
// and then is given the idle limit from the last it took, however often it sends.
TEST(Relay, APeerThatGoesOnSendingAfterTheEndIsReadOnlySoFar) {
    struct Case {
        const char* name;
        bool floods;  // else it sends a message every second
    };
    const Case cases[] = {
        {"the gateway floods", true},
        {"the gateway sends a message every second", false},
    };
    // More than the system's buffers on both ends of a connection hold.
    constexpr std::size_t kSocketBuffers = std::size_t{64} << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        platform::ScopedClock use(clock);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        t.to_gateway(raw_frame(0x8, true, close_payload(1000, "bye"), true));
        auto close = t.at_gateway();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        EXPECT_TRUE(t.local_closed());
        t.local.local.shutdown(Tcp::socket::shutdown_send);  // the client is done
        Watchdog guard(60s, {t.local.local.native_handle(), t.up->next_layer().native_handle()});
        if (c.floods) {
            const std::string output = raw_frame(0x2, true, std::string(16384, 'f'), false);
            std::size_t sent = 0;
            std::error_code ec;
            while (!ec) sent += asio::write(*t.up, asio::buffer(output), ec);
            EXPECT_FALSE(guard.fired()) << "read for as long as it was sent";
            EXPECT_LT(sent, remote::kRelayDrainLimit + kSocketBuffers);
            EXPECT_TRUE(t.released_within(10s));
            EXPECT_EQ(clock->elapsed(), platform::Duration::zero());
            continue;
        }
        // The gateway's system may hold back its acknowledgement of the end of the stream for up
        // to 200 ms; its first message carries it at once. The relay's looks after its end come
        // at most 100 ms of real time apart, and its clock moves only once it has surely looked:
        // what it saw is not told outside, so the wait is ten looks long, for a loaded machine.
        const std::string typed = raw_frame(0x1, true, "k", false);
        t.to_local(typed);
        std::this_thread::sleep_for(1s);
        while (clock->elapsed() < remote::kRelayIdleTimeout - 1s) {
            clock->advance(1s);
            t.to_local(typed);
        }
        EXPECT_FALSE(t.released_within(200ms)) << "let go before the time it is given";
        clock->advance(1s);
        EXPECT_TRUE(t.released_within(10s)) << "what it sends made the time it is given longer";
        EXPECT_FALSE(guard.fired());
    }
}

}  // namespace
}  // namespace qv::forwarder_testing
