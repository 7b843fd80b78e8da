// Tunnel connections through a real listener of the forwarder to the in-test TLS gateway:
// the fixed answers byte for byte, the Origin rule, the sub-protocol answer and the upstream
// request as the gateway reads it.
#include "fixture.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>

#include "platform/webview/origin.hpp"
#include "tcp_server.hpp"

namespace qv::forwarder_testing {
namespace {

const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k426 = "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 18\r\nConnection: close\r\n\r\ntunnel unavailable";

TEST(TunnelAnswers, FixedTextsHaveTheirLengths) {
    EXPECT_EQ(remote::kAnswer400, k400);
    EXPECT_EQ(remote::kAnswer426, k426);
    EXPECT_EQ(remote::tunnel_unavailable_answer(), k502);
    EXPECT_EQ(k400.size(), 66u);
    EXPECT_EQ(k426.size(), 71u);
    EXPECT_EQ(k502.size(), 85u);
}

enum class Clock { Real, Drive };

struct AnswerCase {
    const char* name;
    std::string request;
    bool end_sending = false;  // the client shuts down its sending direction after the request
    TestGateway::Behaviour behaviour = TestGateway::Behaviour::Echo;
    // Changes the target; a null one leaves it pointing at the gateway.
    void (*retarget)(remote::TunnelTarget&) = nullptr;
    Clock clock = Clock::Real;
    bool reaches_gateway = false;  // a TLS connection reaches the gateway
    std::string answer;
    bool stalled_lookup = false;  // the name lookup never answers
    bool alerted = false;         // the gateway reads a fatal TLS alert from the forwarder
};

// The calling thread's stack size, 0 when it cannot be read.
std::size_t thread_stack_size() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// The stack size that a thread asked to have `bytes` of stack reads on itself.
std::size_t stack_of_a_thread_with(std::size_t bytes) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    std::size_t size = 0;
    pthread_t thread;
    auto body = [](void* out) -> void* {
        *static_cast<std::size_t*>(out) = thread_stack_size();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &size) == 0) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return size;
}

// A name lookup in place of the system's while it lives. A name in `answers` resolves at once to
// its address; any other is held unanswered, as by a name service that never answers, until the
// stand-in goes, which answers the held ones late ("not found"), as a lookup given up may still be.
class LookupStandIn {
public:
    explicit LookupStandIn(std::map<std::string, Tcp::endpoint> answers = {})
        : state_(std::make_shared<State>()) {
        state_->answers = std::move(answers);
        previous_ = remote::install_name_lookup(
            [state = state_](const std::string& host, const std::string&) { return state->lookup(host); });
    }
    ~LookupStandIn() {
        remote::install_name_lookup(std::move(previous_));
        std::lock_guard lock(state_->mu);
        state_->released = true;
        state_->cv.notify_all();
    }
    LookupStandIn(const LookupStandIn&) = delete;
    LookupStandIn& operator=(const LookupStandIn&) = delete;

    std::size_t asked(const std::string& host) {
        std::lock_guard lock(state_->mu);
        return state_->asked[host];
    }
    // The largest stack of a thread that has called the lookup.
    std::size_t largest_stack() {
        std::lock_guard lock(state_->mu);
        return state_->largest_stack;
    }
    // Whether `n` lookups of `host` have been asked for within `wait` of real time.
    bool asked_within(const std::string& host, std::size_t n, std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, wait, [&] { return state_->asked[host] >= n; });
    }

private:
    // Shared with the lookups' threads, which may call it after the stand-in has gone.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::map<std::string, Tcp::endpoint> answers;
        std::map<std::string, std::size_t> asked;
        std::size_t largest_stack = 0;
        bool released = false;

        remote::StreamResult<std::vector<Tcp::endpoint>> lookup(const std::string& host) {
            const std::size_t stack = thread_stack_size();
            std::unique_lock lock(mu);
            ++asked[host];
            largest_stack = std::max(largest_stack, stack);
            cv.notify_all();
            if (auto found = answers.find(host); found != answers.end()) return std::vector<Tcp::endpoint>{found->second};
            cv.wait(lock, [this] { return released; });
            return unexpected(remote::StreamError{remote::StreamError::Kind::Io, "host not found"});
        }
    };
    std::shared_ptr<State> state_;
    remote::NameLookup previous_;
};

std::string good(const std::string& extra = "") { return upgrade_request(channel::new_websocket_key(), extra); }

TEST(TunnelAnswers, LocalRequestsAndGatewayFailuresGetTheirAnswerByteForByte) {
    const std::string head_lf_only =
        "GET / HTTP/1.1\nUpgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Version: 13\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\n\n";
    const std::string too_long = "GET / HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a');
    const AnswerCase cases[] = {
        {"plain page request", "GET /vnc.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, {}, nullptr, Clock::Real,
         false, k426},
        {"no upgrade header", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         false, {}, nullptr, Clock::Real, false, k426},
        {"version 8", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         false, {}, nullptr, Clock::Real, false, k426},
        {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
         false, {}, nullptr, Clock::Real, false, k426},
        // A key that parses but is not 16 bytes of base64: upgraded upstream, then closed silently.
        {"bad key", upgrade_request("not-a-key"), false, {}, nullptr, Clock::Real, true, ""},
        {"short key", upgrade_request("AAAAAAAAAAAAAAAA"), false, {}, nullptr, Clock::Real, true, ""},
        {"head over 16384 bytes", too_long, false, {}, nullptr, Clock::Real, false, k400},
        {"ends with LF LF only, then the stream ends", head_lf_only, true, {}, nullptr, Clock::Real, false, k400},
        {"stream ends inside the head", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n", true, {}, nullptr, Clock::Real,
         false, k400},
        {"head never finished within 10 s", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n", false, {}, nullptr,
         Clock::Drive, false, k400},
        {"foreign origin", good("Origin: http://evil.example\r\n"), false, {}, nullptr, Clock::Real, false, k400},
        {"opaque origin", good("Origin: null\r\n"), false, {}, nullptr, Clock::Real, false, k400},
        {"own origin, then a foreign one",
         good("Origin: " + std::string(webview::kOrigin) + "\r\nOrigin: http://evil.example\r\n"), false, {},
         nullptr, Clock::Real, false, k400},
        {"gateway down", good(), false, {},
         [](remote::TunnelTarget& t) { t.address = "127.0.0.1:" + std::to_string(peers::unused_port()); },
         Clock::Real, false, k502},
        {"gateway answers a bad accept value", good(), false, TestGateway::Behaviour::BadAccept, nullptr,
         Clock::Real, true, k502},
        {"gateway refuses the upgrade", good(), false, TestGateway::Behaviour::Refuse, nullptr, Clock::Real, true,
         k502},
        {"gateway answers 101 under HTTP/1.0", good(), false, TestGateway::Behaviour::Http10, nullptr, Clock::Real,
         true, k502},
        {"gateway never finishes its answer head", good(), false, TestGateway::Behaviour::NoAnswer, nullptr,
         Clock::Drive, true, k502},
        {"gateway never starts TLS", good(), false, TestGateway::Behaviour::NoHandshake, nullptr,
         Clock::Drive, false, k502},
        {"gateway key is not the pinned one", good(), false, {},
         [](remote::TunnelTarget& t) { t.fingerprint = std::string(32, '0'); }, Clock::Real, false, k502, false,
         true},
        {"address without a port", good(), false, {}, [](remote::TunnelTarget& t) { t.address = "127.0.0.1"; },
         Clock::Real, false, k502},
        {"unusable CA text", good(), false, {}, [](remote::TunnelTarget& t) { t.ca_pem = "no pem"; }, Clock::Real,
         false, k502},
        {"host that is no server name", good(), false, {},
         [](remote::TunnelTarget& t) { t.address = "bad host!:" + t.address.substr(t.address.rfind(':') + 1); },
         Clock::Real, false, k502},
        {"name lookup that never ends", good(), false, {},
         [](remote::TunnelTarget& t) { t.address = "gateway.invalid:" + t.address.substr(t.address.rfind(':') + 1); },
         Clock::Drive, false, k502, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestGateway gw;
        gw.set_behaviour(c.behaviour);
        remote::TunnelTarget target = gw.target("/v1/tunnel/s1/terminal");
        if (c.retarget) c.retarget(target);
        auto clock = std::make_shared<ManualClock>();
        std::optional<platform::ScopedClock> use;
        if (c.clock != Clock::Real) use.emplace(clock);
        std::optional<LookupStandIn> stalled;
        if (c.stalled_lookup) stalled.emplace();
        const std::uint16_t port = start_listener(target);

        asio::io_context io;
        Tcp::socket local(io);
        local.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port));
        asio::write(local, asio::buffer(c.request));
        if (c.end_sending) local.shutdown(Tcp::socket::shutdown_send);
        if (c.clock == Clock::Drive) {
            // Time moves only once the gateway holds what it will never answer; the forwarder
            // answers when its time-out has passed on the clock, never earlier.
            for (int i = 0; i < 1000; ++i) {
                if (c.behaviour == TestGateway::Behaviour::NoAnswer && gw.heads().empty()) readable(local, 10ms);
                else if (c.behaviour == TestGateway::Behaviour::NoHandshake && gw.connections() == 0) readable(local, 10ms);
                else if (stalled && stalled->asked("gateway.invalid") == 0) readable(local, 10ms);
                else break;
            }
            while (!readable(local, 20ms) && clock->elapsed() < 120s) clock->advance(1s);
            EXPECT_GE(clock->elapsed(), 10s);
        }
        auto got = read_to_end(local);
        ASSERT_TRUE(got) << "the forwarder did not close the connection";
        EXPECT_EQ(*got, c.answer);
        EXPECT_EQ(gw.heads().size(), c.reaches_gateway ? 1u : 0u);
        if (stalled) {
            EXPECT_EQ(stalled->asked("gateway.invalid"), 1u);
        }
        if (c.alerted) {
            auto alert = gw.next_alert(10s);
            ASSERT_TRUE(alert) << "the forwarder closed without an alert";
            EXPECT_TRUE(alert->starts_with("fatal ")) << *alert;
        }
    }
}

// Lookups of different tunnels run apart: one that never ends holds up none that follows it.
TEST(TunnelUpgrade, ANameLookupThatNeverEndsHoldsUpNoOtherTunnel) {
    TestGateway gw;
    const std::string gw_port = gw.address().substr(gw.address().rfind(':') + 1);
    LookupStandIn lookups(
        {{"gateway.test", Tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(gw_port)))}});
    auto clock = std::make_shared<ManualClock>();
    platform::ScopedClock use(clock);
    remote::TunnelTarget stalled = gw.target("/v1/tunnel/s1/terminal");
    stalled.address = "stalled.test:" + gw_port;
    remote::TunnelTarget answered = gw.target("/v1/tunnel/s1/terminal");
    answered.address = "gateway.test:" + gw_port;
    const std::uint16_t stalled_port = start_listener(stalled);

    // Connections go to the forwarder's threads in turn: with no other listener started or
    // accepting meanwhile, one tunnel waits for the name on each.
    asio::io_context io;
    std::vector<Tcp::socket> held;
    for (std::size_t i = 0; i < remote::ForwarderRuntime::kThreads; ++i) {
        held.emplace_back(io);
        held.back().connect(Tcp::endpoint(asio::ip::address_v4::loopback(), stalled_port));
        asio::write(held.back(), asio::buffer(good()));
    }
    ASSERT_TRUE(lookups.asked_within("stalled.test", 1, 10s));

    // Another name is looked up at once, beside the one that hangs.
    Tunnel t;
    ASSERT_TRUE(t.open(start_listener(answered))) << t.answer;
    t.send(raw_frame(0x2, true, "0hi", true));
    auto echoed = read_raw_frame(t.local);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, bytes("0hi"));
    EXPECT_EQ(lookups.asked("gateway.test"), 1u);

    // The tunnels to the hanging name shared one lookup, and each gets its 502 at its limit.
    for (auto& socket : held) {
        while (!readable(socket, 20ms) && clock->elapsed() < 120s) clock->advance(1s);
        auto got = read_to_end(socket);
        ASSERT_TRUE(got) << "the forwarder did not close the connection";
        EXPECT_EQ(*got, k502);
    }
    EXPECT_GE(clock->elapsed(), 10s);
    EXPECT_EQ(lookups.asked("stalled.test"), 1u) << "a thread per tunnel for one name";

    // However long it has hung, a later tunnel joins it rather than starting another thread, and
    // gets its 502 at its own limit.
    Tcp::socket later(io);
    later.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), stalled_port));
    asio::write(later, asio::buffer(good()));
    const auto asked_late = clock->elapsed();
    while (!readable(later, 20ms) && clock->elapsed() < asked_late + 120s) clock->advance(1s);
    auto got = read_to_end(later);
    ASSERT_TRUE(got) << "the forwarder did not close the connection";
    EXPECT_EQ(*got, k502);
    EXPECT_GE(clock->elapsed(), asked_late + remote::kUpstreamConnectTimeout);
    EXPECT_EQ(lookups.asked("stalled.test"), 1u) << "a second thread for a name whose lookup hangs";
}

// Lookup threads have a small stack, and there are few at once: past the limit, a tunnel to one
// more name is refused at once, without a lookup.
TEST(TunnelUpgrade, LookupThreadsAreFewAndSmall) {
    TestGateway gw;
    const std::string gw_port = gw.address().substr(gw.address().rfind(':') + 1);
    std::optional<LookupStandIn> lookups(std::in_place);
    auto clock = std::make_shared<ManualClock>();
    platform::ScopedClock use(clock);
    asio::io_context io;
    std::vector<Tcp::socket> held;
    auto ask = [&](const std::string& name) {
        remote::TunnelTarget target = gw.target("/v1/tunnel/s1/terminal");
        target.address = name + ":" + gw_port;
        held.emplace_back(io);
        held.back().connect(Tcp::endpoint(asio::ip::address_v4::loopback(), start_listener(target)));
        asio::write(held.back(), asio::buffer(good()));
    };
    for (std::size_t i = 0; i < remote::kLookupThreadLimit; ++i) {
        const std::string name = "hangs" + std::to_string(i) + ".test";
        ask(name);
        ASSERT_TRUE(lookups->asked_within(name, 1, 10s)) << name;
    }
    // The system adds its thread-local room to a stack asked for, so the measure is a thread made
    // with the small stack here.
    EXPECT_LE(lookups->largest_stack(), stack_of_a_thread_with(remote::kLookupStackSize));
    EXPECT_GT(lookups->largest_stack(), 0u);

    ask("one-more.test");
    auto got = read_to_end(held.back());
    ASSERT_TRUE(got) << "the forwarder did not close the connection";
    EXPECT_EQ(*got, k502);
    EXPECT_EQ(clock->elapsed(), platform::Duration::zero());
    EXPECT_EQ(lookups->asked("one-more.test"), 0u);

    // Once the name service answers, the threads end and leave room for others.
    lookups.reset();
    for (int i = 0; i < 10000 && remote::lookups_under_way() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(remote::lookups_under_way(), 0u);
}

TEST(TunnelUpgrade, AnyLocalPathGoesToTheTargetPathWithTheFixedUpstreamRequest) {
    TestGateway gw;
    gw.set_behaviour(TestGateway::Behaviour::Hand);
    const std::uint16_t port = start_listener(gw.target("/v1/tunnel/dev-1/viewer"));
    for (const std::string path : {"/", "/vnc.html", "/websockify?token=x&y=%20"}) {
        SCOPED_TRACE(path);
        Tunnel t;
        ASSERT_TRUE(t.open(port, "Sec-WebSocket-Protocol: tty\r\nSec-WebSocket-Extensions: permessage-deflate\r\n", path))
            << t.answer;
        auto up = gw.next_handed(10s);
        ASSERT_TRUE(up);
        // Only the five fixed headers; nothing of the local request, no sub-protocol, no extension.
        std::string key;
        for (auto v : channel::header_values(up->head, "sec-websocket-key")) key = std::string(v);
        EXPECT_EQ(up->head, channel::format_upgrade_request("127.0.0.1", "/v1/tunnel/dev-1/viewer", key));
        EXPECT_EQ(key.size(), 24u);
    }
}

TEST(TunnelUpgrade, OriginAndSubprotocolRules) {
    TestGateway gw;
    const std::uint16_t port = start_listener(gw.target("/v1/tunnel/s1/terminal"));
    const std::string own = "Origin: " + std::string(webview::kOrigin) + "\r\n";
    struct Case {
        const char* name;
        std::string headers;
        bool confirms_tty;
    };
    const Case cases[] = {
        {"no origin, no sub-protocol", "", false},
        {"the console's own origin asking for tty", own + "Sec-WebSocket-Protocol: tty\r\n", true},
        {"tty among others", "Sec-WebSocket-Protocol: chat, tty\r\n", true},
        {"tty in a second header", "Sec-WebSocket-Protocol: chat\r\nsec-websocket-protocol: tty\r\n", true},
        {"other sub-protocols are not echoed", "Sec-WebSocket-Protocol: chat, TTY, ttyx\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tunnel t;
        ASSERT_TRUE(t.open(port, c.headers)) << t.answer;
        if (c.confirms_tty) {
            EXPECT_TRUE(t.answer.ends_with("\r\nSec-WebSocket-Protocol: tty\r\n\r\n")) << t.answer;
            EXPECT_EQ(t.answer.size(), 129u + 29u) << t.answer;
        } else {
            EXPECT_EQ(t.answer.size(), 129u) << t.answer;
        }
        // The tunnel works: an echo comes back.
        t.send(raw_frame(0x2, true, "0hi", true));
        auto echoed = read_raw_frame(t.local);
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->payload, bytes("0hi"));
    }
}

TEST(TunnelUpgrade, BytesSentWithEitherHeadAreTheFirstThatTheRelayCarries) {
    TestGateway gw;
    gw.set_behaviour(TestGateway::Behaviour::AnswerWithFrame);
    const std::uint16_t port = start_listener(gw.target("/v1/tunnel/s1/terminal"));
    asio::io_context io;
    Tcp::socket local(io);
    local.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string key = channel::new_websocket_key();
    // The request and a first frame in one write.
    asio::write(local, asio::buffer(upgrade_request(key) + raw_frame(0x1, true, "with the head", true)));
    EXPECT_EQ(read_head(local), channel::format_upgrade_response(*channel::websocket_accept_key(key)));
    auto early = read_raw_frame(local);  // sent by the gateway in one write with its 101
    ASSERT_TRUE(early);
    EXPECT_EQ(early->payload, bytes("early"));
    EXPECT_FALSE(early->masked);
    auto echoed = read_raw_frame(local);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, bytes("with the head"));
}

}  // namespace
}  // namespace qv::forwarder_testing
