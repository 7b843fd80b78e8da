// The relay as both ends see it: frames read raw from the local socket and from the gateway's
// TLS stream, so masking, framing and what is (not) passed on are checked on the wire.
#include "fixture.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <thread>

#include "adapter/remote/relay.hpp"
#include "adapter/remote/write_gate.hpp"
#include "ws/codec.hpp"

namespace qv::forwarder_testing {
namespace {

// A writer that lets the gate go while another waits for it cannot take it back first: a Pong
// owed before a Close goes out before it.
TEST(WriteGate, IsHandedToTheWaiterBeforeItsHolderTakesItAgain) {
    asio::io_context io;
    remote::WriteGate gate(io.get_executor());
    std::vector<std::string> order;
    bool closed_waiter_turned_away = false;
    auto holder = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(gate.try_acquire());
        co_await asio::post(io, asio::use_awaitable);  // the other writer queues meanwhile
        gate.release();
        EXPECT_FALSE(gate.try_acquire()) << "taken again while a writer waits";
        if (co_await gate.acquire()) order.push_back("holder again");
        gate.release();
    };
    auto waiter = [&]() -> asio::awaitable<void> {
        if (co_await gate.acquire()) order.push_back("waiter");
        gate.release();
    };
    asio::co_spawn(io, holder(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    io.run_for(10s);
    EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder again"}));

    // A closed gate turns its waiter away, and everyone after.
    io.restart();
    EXPECT_TRUE(gate.try_acquire());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { closed_waiter_turned_away = !co_await gate.acquire(); },
                   asio::detached);
    asio::post(io, [&] { gate.close(); });
    io.run_for(10s);
    EXPECT_TRUE(closed_waiter_turned_away);
    gate.release();
    EXPECT_FALSE(gate.try_acquire());
}

TEST(Relay, FragmentsAreJoinedAndReframedForTheirDestination) {
    HandedTunnel t;
    ASSERT_TRUE(t.up);
    t.to_gateway(raw_frame(0x1, false, "one ", true) + raw_frame(0x0, false, "two ", true) +
                 raw_frame(0x0, true, "three", true));
    auto joined = t.at_gateway();
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->fin);
    EXPECT_EQ(joined->opcode, 0x1);
    EXPECT_TRUE(joined->masked);
    EXPECT_EQ(joined->payload, bytes("one two three"));

    std::string big(70000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    t.to_local(raw_frame(0x2, true, big, false));
    auto out = t.at_local();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->opcode, 0x2);
    EXPECT_FALSE(out->masked);
    EXPECT_EQ(out->length_code, 127);
    EXPECT_EQ(out->payload, bytes(big));
}

TEST(Relay, PingsAreAnsweredWhereTheyCameFromAndPongsGoNowhere) {
    HandedTunnel t;
    ASSERT_TRUE(t.up);
    t.to_gateway(raw_frame(0x9, true, "ping", true));
    auto pong = t.at_local();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->payload, bytes("ping"));

    t.to_local(raw_frame(0x9, true, "up", false));
    auto up_pong = t.at_gateway();
    ASSERT_TRUE(up_pong);
    EXPECT_EQ(up_pong->opcode, 0xA);
    EXPECT_TRUE(up_pong->masked);
    EXPECT_EQ(up_pong->payload, bytes("up"));

    // A Pong from either side is dropped: the next frame each side sees is the marker after it.
    t.to_gateway(raw_frame(0xA, true, "x", true) + raw_frame(0x1, true, "after", true));
    t.to_local(raw_frame(0xA, true, "y", false) + raw_frame(0x1, true, "after", false));
    auto at_gateway = t.at_gateway();
    auto at_local = t.at_local();
    ASSERT_TRUE(at_gateway && at_local);
    EXPECT_EQ(at_gateway->payload, bytes("after"));
    EXPECT_EQ(at_local->payload, bytes("after"));
}

TEST(Relay, ACloseIsPassedOnAndThenBothConnectionsEnd) {
    auto clock = std::make_shared<ManualClock>();
    platform::ScopedClock use(clock);
    {
        SCOPED_TRACE("from the local client, with a code and a reason");
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        t.to_gateway(raw_frame(0x8, true, close_payload(1000, "bye"), true));
        auto close = t.at_gateway();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        EXPECT_TRUE(close->masked);
        EXPECT_EQ(close->payload, bytes(close_payload(1000, "bye")));
        EXPECT_TRUE(t.gateway_closed());
        EXPECT_TRUE(t.local_closed()) << "no Close goes back to the side that sent one";
        // Both peers have taken everything and the client ends its side, yet the gateway goes on
        // sending, then falls quiet: the tunnel holds on, however long, until it ends its side.
        std::error_code ec;
        t.local.local.shutdown(Tcp::socket::shutdown_send, ec);
        asio::write(*t.up, asio::buffer(raw_frame(0x1, true, "late", false)), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_FALSE(t.released_within(200ms)) << "closed on a peer that was still sending";
        clock->advance(10s);
        EXPECT_FALSE(t.released_within(200ms)) << "closed on a peer that had not ended its side";
        t.up->next_layer().shutdown(Tcp::socket::shutdown_send, ec);
        EXPECT_TRUE(t.released_within(10s));
    }
    {
        SCOPED_TRACE("from the gateway, empty");
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        t.to_local(raw_frame(0x8, true, "", false));
        auto close = t.at_local();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->opcode, 0x8);
        EXPECT_TRUE(close->payload.empty());
        EXPECT_TRUE(t.local_closed());
        EXPECT_TRUE(t.gateway_closed());
    }
}

// A TLS 1.2 gateway asks for a renegotiation and sends a Ping right behind it: the Pong must not
// wait for a read that only the direction which read the Ping could make.
TEST(Relay, ARenegotiationWithAPingRightBehindItHoldsNothingUp) {
    ASSERT_FALSE(channel::testing::find_on_path("node").empty()) << "node is not on PATH";
    auto clock = std::make_shared<ManualClock>();
    platform::ScopedClock use(clock);  // none of the forwarder's time limits comes into it
    NodePeer peer(std::string(QV_NODE_PEER_DIR) + "/tls_renegotiating_gateway.js", {});
    ASSERT_NE(peer.port, 0);
    remote::TunnelTarget target = TestGateway().target("/v1/tunnel/s1/terminal");
    target.address = peer.address();
    Tunnel t;
    ASSERT_TRUE(t.open(start_listener(target))) << t.answer;
    Watchdog guard(20s, {t.local.native_handle()});
    auto pong = read_raw_frame(t.local);
    ASSERT_TRUE(pong) << (guard.fired() ? "stalled" : "ended");
    EXPECT_EQ(pong->opcode, 0x1);
    EXPECT_EQ(pong->payload, bytes("pong:behind the hello request"));
    t.send(raw_frame(0x1, true, "echo", true));
    auto echo = read_raw_frame(t.local);
    ASSERT_TRUE(echo) << (guard.fired() ? "stalled" : "ended");
    EXPECT_EQ(echo->payload, bytes("echo"));
    EXPECT_EQ(peer.node->read_line(10000).value_or("(nothing)"), "RENEGOTIATED");
}

TEST(Relay, EitherSideEndingOrBreakingTheRulesEndsTheOtherWithoutAClose) {
    struct Case {
        const char* name;
        bool local_side;  // the local client acts, else the gateway
        std::string raw;  // sent first; empty: the connection just ends
    };
    const Case cases[] = {
        {"local client closes its TCP connection", true, ""},
        {"local client sends an unmasked frame", true, raw_frame(0x1, true, "plain", false)},
        {"gateway closes its connection", false, ""},
        {"gateway sends a masked frame", false, raw_frame(0x1, true, "masked", true)},
        {"gateway sends a reserved opcode", false, raw_frame(0x3, true, "", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        std::error_code ignored;
        if (c.local_side) {
            if (c.raw.empty()) t.local.local.close(ignored);
            else t.to_gateway(c.raw);
            EXPECT_TRUE(t.gateway_closed());
            if (!c.raw.empty()) {
                EXPECT_TRUE(t.local_closed());
            }
        } else {
            if (c.raw.empty()) t.up->lowest_layer().close(ignored);
            else t.to_local(c.raw);
            EXPECT_TRUE(t.local_closed());
            if (!c.raw.empty()) {
                EXPECT_TRUE(t.gateway_closed());
            }
        }
    }
}

// A message in fragments of these sizes, masked or not; its payload bytes count up from `seed`.
std::string fragmented(const std::vector<std::size_t>& sizes, bool mask, char seed = 0) {
    std::string out;
    char next = seed;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string payload(sizes[i], '\0');
        for (char& b : payload) b = next++;
        out += raw_frame(i == 0 ? 0x2 : 0x0, i + 1 == sizes.size(), payload, mask);
    }
    return out;
}

TEST(Relay, AWholeMessageIsBoundByTheFrameLimitSoThatItIsCarriedBack) {
    struct Case {
        const char* name;
        bool from_local;
        std::vector<std::size_t> fragments;
        bool carried;
    };
    const Case cases[] = {
        {"browser's fragments up to the frame limit", true, {600000, 448576}, true},
        {"browser's fragments a byte past it", true, {600000, 448577}, false},
        {"gateway's fragments up to the frame limit", false, {600000, 448576}, true},
        {"gateway's fragments a byte past it", false, {600000, 400000, 48577}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        std::error_code ec;
        const std::string raw = fragmented(c.fragments, c.from_local);
        // Written apart from the test's reads: a refused message is not read to its end.
        std::thread writer([&] {
            if (c.from_local) asio::write(t.local.local, asio::buffer(raw), ec);
            else asio::write(*t.up, asio::buffer(raw), ec);
        });
        if (c.carried) {
            auto f = c.from_local ? t.at_gateway() : t.at_local();
            ASSERT_TRUE(f);
            EXPECT_TRUE(f->fin);
            EXPECT_EQ(f->opcode, 0x2);
            EXPECT_EQ(f->payload.size(), channel::MAX_DATA_FRAME_LEN);
            EXPECT_EQ(f->payload, bytes(fragmented({channel::MAX_DATA_FRAME_LEN}, false).substr(10)));
            writer.join();
        } else {
            // The other side sees its connection end, then the sender.
            EXPECT_TRUE(c.from_local ? t.gateway_closed() : t.local_closed());
            writer.join();
            EXPECT_TRUE(c.from_local ? t.local_closed() : t.gateway_closed());
        }
    }
}

TEST(Relay, FragmentsHeldByAllTunnelsAreBoundTogether) {
    // Relays of earlier tests in this program give their fragments back as they end.
    for (int i = 0; i < 10000 && remote::relay_fragment_room().held() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(remote::relay_fragment_room().held(), 0u);

    TestGateway gw;
    gw.set_behaviour(TestGateway::Behaviour::Hand);
    const std::uint16_t port = start_listener(gw.target("/v1/tunnel/s1/terminal"));
    struct Held {
        Tunnel local;
        std::shared_ptr<TlsStream> up;
    };
    std::vector<std::unique_ptr<Held>> tunnels;
    constexpr std::size_t kFragment = 1000000;  // under the frame limit, so each tunnel may hold one
    // Opens a tunnel that sends the first fragment of a message and a Ping behind it: true when
    // the Pong shows that the fragment is held, false when the tunnel ended instead.
    auto hold_one = [&]() {
        auto h = std::make_unique<Held>();
        EXPECT_TRUE(h->local.open(port)) << h->local.answer;
        auto handed = gw.next_handed(10s);
        EXPECT_TRUE(handed);
        if (!handed) return false;
        h->up = handed->stream;
        std::error_code ec;
        asio::write(h->local.local, asio::buffer(raw_frame(0x2, false, std::string(kFragment, 'f'), true) +
                                                 raw_frame(0x9, true, "held", true)), ec);
        auto pong = read_raw_frame(h->local.local);
        const bool held = pong && pong->opcode == 0xA;
        tunnels.push_back(std::move(h));
        return held;
    };
    const std::size_t fit = remote::kRelayFragmentRoom / kFragment;
    for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(hold_one()) << "tunnel " << i;
    EXPECT_EQ(remote::relay_fragment_room().held(), fit * kFragment);
    EXPECT_FALSE(hold_one()) << "one fragment more than the room holds";
    EXPECT_TRUE(read_to_end(tunnels.back()->local.local).has_value());
    char c;
    std::error_code ec;
    EXPECT_EQ(asio::read(*tunnels.back()->up, asio::buffer(&c, 1), ec), 0u) << "the gateway got nothing of it";

    // The tunnels that hold their fragments are unharmed: the first finishes its message, which
    // gives its room back, and a new tunnel may hold a fragment again.
    Held& first = *tunnels.front();
    asio::write(first.local.local, asio::buffer(raw_frame(0x0, true, "end", true)));
    auto whole = read_raw_frame(*first.up);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->fin);
    EXPECT_EQ(whole->payload.size(), kFragment + 3);
    EXPECT_TRUE(hold_one());
    EXPECT_EQ(remote::relay_fragment_room().held(), fit * kFragment);
}

// Frames that arrive together, in one write, are taken together; each still goes on exactly as
// it would alone, in order, and the relay still ends at the first frame that ends it, after
// passing on everything whole before it.
TEST(Relay, FramesThatComeTogetherGoOnInOrderUpToTheFirstThatEndsTheRelay) {
    struct Expected {
        std::uint8_t opcode;
        std::string payload;
    };
    struct Case {
        const char* name;
        bool local_side;                 // the local client sends the batch, else the gateway
        std::vector<std::string> batch;  // frames as sent, masked as their sender's role requires
        std::vector<Expected> passed;    // what the other side receives, in order
        std::vector<std::string> pongs;  // Pongs back to the sender, in order
        bool ends;                       // then both connections close
    };
    const bool m = true;   // from the local client: masked
    const bool u = false;  // from the gateway: not
    const std::string bye = close_payload(1000, "bye");
    const Case cases[] = {
        {"data around a Ping and a Pong", true,
         {raw_frame(0x2, true, "a", m), raw_frame(0x9, true, "p", m), raw_frame(0x1, true, "b", m),
          raw_frame(0xA, true, "x", m), raw_frame(0x2, true, "c", m)},
         {{0x2, "a"}, {0x1, "b"}, {0x2, "c"}}, {"p"}, false},
        {"a whole message, then one in fragments with a Ping inside", true,
         {raw_frame(0x1, true, "one", m), raw_frame(0x1, false, "t1", m), raw_frame(0x9, true, "q", m),
          raw_frame(0x0, true, "t2", m), raw_frame(0x2, true, "last", m)},
         {{0x1, "one"}, {0x1, "t1t2"}, {0x2, "last"}}, {"q"}, false},
        {"data, then an unmasked frame", true,
         {raw_frame(0x2, true, "a", m), raw_frame(0x2, true, "b", m), raw_frame(0x2, true, "plain", u)},
         {{0x2, "a"}, {0x2, "b"}}, {}, true},
        {"data, then text that is not UTF-8, then data", true,
         {raw_frame(0x2, true, "a", m), raw_frame(0x1, true, "\xff", m), raw_frame(0x2, true, "c", m)},
         {{0x2, "a"}}, {}, true},
        {"data, then a Close, then data", true,
         {raw_frame(0x2, true, "a", m), raw_frame(0x8, true, bye, m), raw_frame(0x2, true, "c", m)},
         {{0x2, "a"}, {0x8, bye}}, {}, true},
        {"from the gateway: data around a Ping", false,
         {raw_frame(0x1, true, "a", u), raw_frame(0x9, true, "p", u), raw_frame(0x1, true, "b", u)},
         {{0x1, "a"}, {0x1, "b"}}, {"p"}, false},
        {"from the gateway: data, then a masked frame", false,
         {raw_frame(0x2, true, "a", u), raw_frame(0x2, true, "masked", m)}, {{0x2, "a"}}, {}, true},
        {"from the gateway: data, then a reserved opcode", false,
         {raw_frame(0x1, true, "a", u), raw_frame(0x3, true, "", u), raw_frame(0x1, true, "b", u)}, {{0x1, "a"}}, {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        std::string batch;
        for (const auto& f : c.batch) batch += f;
        if (c.local_side) t.to_gateway(batch);
        else t.to_local(batch);
        for (const auto& want : c.passed) {
            auto got = c.local_side ? t.at_gateway() : t.at_local();
            ASSERT_TRUE(got);
            EXPECT_TRUE(got->fin);
            EXPECT_EQ(got->opcode, want.opcode);
            EXPECT_EQ(got->masked, c.local_side) << "framed anew for its destination";
            EXPECT_EQ(got->payload, bytes(want.payload));
        }
        for (const auto& want : c.pongs) {
            auto got = c.local_side ? t.at_local() : t.at_gateway();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->opcode, 0xA);
            EXPECT_EQ(got->payload, bytes(want));
        }
        if (c.ends) {
            EXPECT_TRUE(c.local_side ? t.gateway_closed() : t.local_closed()) << "nothing more, and no Close of its own";
            EXPECT_TRUE(c.local_side ? t.local_closed() : t.gateway_closed());
            continue;
        }
        // Nothing else was passed on: the next frame is the marker sent after the batch.
        if (c.local_side) t.to_gateway(raw_frame(0x2, true, "marker", m));
        else t.to_local(raw_frame(0x2, true, "marker", u));
        auto next = c.local_side ? t.at_gateway() : t.at_local();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->payload, bytes("marker"));
    }
}

TEST(Relay, FramesOfTheLargestSizeGoThroughWholeBothWaysAndSmallOnesAfterThem) {
    HandedTunnel t;
    ASSERT_TRUE(t.up);
    std::string big(channel::MAX_DATA_FRAME_LEN, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (bool at_gateway : {true, false}) {
            // One direction at a time: nobody reads the other end while the test writes.
            if (at_gateway) t.to_gateway(raw_frame(0x2, true, big, true) + raw_frame(0x2, true, "after", true));
            else t.to_local(raw_frame(0x2, true, big, false) + raw_frame(0x2, true, "after", false));
            auto whole = at_gateway ? t.at_gateway() : t.at_local();
            auto after = at_gateway ? t.at_gateway() : t.at_local();
            ASSERT_TRUE(whole && after);
            EXPECT_EQ(whole->length_code, 127);
            EXPECT_TRUE(whole->payload == bytes(big));
            EXPECT_EQ(after->payload, bytes("after"));
        }
    }
}

// Small messages that come together leave together: sealed into as few TLS records as their
// bytes need, not one record each.
TEST(Relay, SmallMessagesThatComeTogetherShareTlsRecords) {
    HandedTunnel t;
    ASSERT_TRUE(t.up);
    static std::atomic<int> records{0};
    records = 0;
    SSL_set_msg_callback(t.up->native_handle(), [](int write_p, int, int content_type, const void*, std::size_t, SSL*,
                                                   void*) {
        if (!write_p && content_type == SSL3_RT_HEADER) ++records;
    });
    constexpr int kMessages = 64;
    std::string batch;
    for (int i = 0; i < kMessages; ++i) batch += raw_frame(0x2, true, std::string(200, static_cast<char>('a' + i % 26)), true);
    t.to_gateway(batch);
    for (int i = 0; i < kMessages; ++i) {
        auto got = t.at_gateway();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, bytes(std::string(200, static_cast<char>('a' + i % 26))));
    }
    SSL_set_msg_callback(t.up->native_handle(), nullptr);
    // 64 frames of 206 bytes fit one 16 KiB record; a read that catches them apart makes a few.
    EXPECT_LE(records.load(), 4);
}

TEST(Relay, EndsAfterThreeHundredSecondsWithoutAMessageInEitherDirection) {
    auto clock = std::make_shared<ManualClock>();
    platform::ScopedClock use(clock);
    HandedTunnel t;
    ASSERT_TRUE(t.up);
    Watchdog guard(60s, {t.local.local.native_handle(), t.up->next_layer().native_handle()});
    auto round_trip = [&](bool from_local) {
        if (from_local) t.to_gateway(raw_frame(0x2, true, "0k", true));
        else t.to_local(raw_frame(0x2, true, "0out", false));
        auto f = from_local ? t.at_gateway() : t.at_local();
        return f.has_value();
    };
    ASSERT_TRUE(round_trip(true));
    clock->advance(250s);
    ASSERT_TRUE(round_trip(true));
    // A terminal that only receives output is not idle: 500 s without a keystroke.
    clock->advance(250s);
    ASSERT_TRUE(round_trip(false));
    clock->advance(250s);
    ASSERT_TRUE(round_trip(false));
    clock->advance(299s);
    EXPECT_FALSE(readable(t.local.local, 100ms)) << "ended before 300 s without a message";
    clock->advance(1s);
    EXPECT_TRUE(t.local_closed());
    EXPECT_TRUE(t.gateway_closed());
    EXPECT_FALSE(guard.fired());
}

}  // namespace
}  // namespace qv::forwarder_testing
