// A listener that runs out of descriptors: alone in its program, since the connections of other
// tests, closed late on the forwarder's threads, would hand descriptors back in the middle of it.
#include "fixture.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "adapter/remote/relay.hpp"

namespace qv::forwarder_testing {
namespace {

const std::string k426 = "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The descriptors this process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
        --n;  // the directory's own
    }
    return n;
}

// The soft descriptor limit lowered to `room` more than are open, and descriptors taken until
// none is left; both undone at the end.
class DescriptorShortage {
public:
    explicit DescriptorShortage(std::size_t room) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = open_descriptors() + room;
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    void take_all() {
        while (true) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
    }
    void give_back_one() {
        if (taken_.empty()) return;
        ::close(taken_.back());
        taken_.pop_back();
    }
    void give_back() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
    }
    ~DescriptorShortage() {
        give_back();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// Opens `t` on the listener and sees one message go through the gateway's echo and back.
void expect_echo(Tunnel& t, std::uint16_t port, const std::string& text) {
    ASSERT_TRUE(t.open(port)) << t.answer;
    t.send(raw_frame(0x2, true, text, true));
    auto echoed = read_raw_frame(t.local);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, bytes(text));
}

TEST(TunnelListener, AcceptsAgainOnceDescriptorsAreBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors, and there are none while this runs";
#endif
    TestGateway gw;
    auto clock = std::make_shared<ManualClock>();
    platform::ScopedClock use(clock);
    const std::uint16_t port = start_listener(gw.target("/v1/tunnel/s1/terminal"));
    // A tunnel that works before: everything made on first need is made while descriptors are
    // there, and it stays open, so that nothing is handed back in the middle.
    Tunnel before;
    ASSERT_NO_FATAL_FAILURE(expect_echo(before, port, "before"));

    asio::io_context io;
    Tcp::socket waiting(io);
    waiting.open(Tcp::v4());
    {
        DescriptorShortage shortage(16);
        shortage.take_all();
        // The connection waits in the backlog: the listener cannot take it now.
        waiting.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port));
        asio::write(waiting, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
        // A listener that gave up would be closed, and its waiting connection reset.
        EXPECT_FALSE(readable(waiting, 200ms));
        shortage.give_back();
        // Accepting again waits for the pause on the clock.
        EXPECT_FALSE(readable(waiting, 50ms));
        while (!readable(waiting, 20ms) && clock->elapsed() < 10s) clock->advance(remote::kAcceptRetryPause);
        EXPECT_GE(clock->elapsed(), remote::kAcceptRetryPause);
    }
    auto answer = read_to_end(waiting);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, k426);
    // And the listener tunnels as before.
    Tunnel after;
    ASSERT_NO_FATAL_FAILURE(expect_echo(after, port, "after"));
}

// Relays that linger after their end, their peers taking nothing, hold descriptors that new
// tunnels need: a tunnel that finds none has the oldest lingering relay closed for it.
TEST(TunnelListener, ANewTunnelWinsOverRelaysThatLinger) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors, and there are none while this runs";
#endif
    auto clock = std::make_shared<ManualClock>();
    platform::ScopedClock use(clock);
    TestGateway echo;
    const std::uint16_t port = start_listener(echo.target("/v1/tunnel/s1/terminal"));
    Tunnel before;  // everything made on first need is made while descriptors are there
    ASSERT_NO_FATAL_FAILURE(expect_echo(before, port, "before"));

    // Tunnels whose peers read nothing: the gateway's messages and its Close end the relay while
    // the client's messages and the gateway's are still on their way.
    constexpr std::size_t kLingering = 3;
    std::vector<std::unique_ptr<HandedTunnel>> lingering;
    for (std::size_t i = 0; i < kLingering; ++i) {
        auto t = std::make_unique<HandedTunnel>();
        ASSERT_TRUE(t->up);
        std::string from_client, from_gateway;
        for (int m = 0; m < 4; ++m) {
            from_client += raw_frame(0x2, true, std::string(65536, 'c'), true);
            from_gateway += raw_frame(0x2, true, std::string(65536, 'g'), false);
        }
        t->to_gateway(from_client);
        t->to_local(from_gateway + raw_frame(0x8, true, "", false));
        lingering.push_back(std::move(t));
    }
    for (int i = 0; i < 10000 && remote::lingering_relays() < kLingering; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(remote::lingering_relays(), kLingering);

    asio::io_context io;
    Tcp::socket client(io);
    client.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port));  // accepted; its head comes later
    const std::string key = channel::new_websocket_key();
    {
        DescriptorShortage shortage(16);
        shortage.take_all();
        asio::write(client, asio::buffer(upgrade_request(key)));
        // The gateway shares this process's descriptors. Where a relay's other side had closed
        // already, its cut frees one, which the forwarder's connection takes, and the gateway's
        // accept waits for another: one given back now and then lets it in. Real time bounds a
        // forwarder that never answers (its own limits run on the test's clock).
        bool answered = false;
        for (int i = 0; i < 300 && !(answered = readable(client, 100ms)); ++i) shortage.give_back_one();
        ASSERT_TRUE(answered) << "no answer to the upgrade while descriptors were short";
        const std::string answer = read_head(client);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
        client.send(asio::buffer(raw_frame(0x2, true, "during", true)));
        ASSERT_TRUE(readable(client, 30s)) << "no echo while descriptors were short";
        auto echoed = read_raw_frame(client);
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->payload, bytes("during"));
        EXPECT_LT(remote::lingering_relays(), kLingering);
    }
    EXPECT_GT(remote::lingering_relays(), 0u) << "more were closed than it took";
}

}  // namespace
}  // namespace qv::forwarder_testing
