// A relay direction that throws, as one does when its buffer cannot grow for a large frame. Alone
// in its program: it replaces the global operator new, so that one allocation of a chosen size
// fails.
#include "fixture.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>

namespace {

// The size of the next allocation to refuse, 0 for none; then how many were refused.
std::atomic<std::size_t> g_refuse_size{0};
std::atomic<int> g_refused{0};

void* allocate(std::size_t size) {
    std::size_t refuse = g_refuse_size.load(std::memory_order_relaxed);
    if (refuse != 0 && size == refuse && g_refuse_size.compare_exchange_strong(refuse, 0)) {
        ++g_refused;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qv::forwarder_testing {
namespace {

TEST(RelayFault, ADirectionThatThrowsEndsTheRelayAndItsTunnel) {
    struct Case {
        const char* name;
        bool from_local;  // the frame comes from the local client, else from the gateway
    };
    const Case cases[] = {
        {"reading the local client", true},
        {"reading the gateway", false},
    };
    // More than twice the room a direction starts with, so that its buffer grows to the whole
    // frame's size in one allocation.
    constexpr std::size_t kPayload = 1000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandedTunnel t;
        ASSERT_TRUE(t.up);
        const std::string frame = raw_frame(0x2, true, std::string(kPayload, 'x'), c.from_local);
        g_refused = 0;
        g_refuse_size = frame.size();
        Watchdog guard(30s, {t.local.local.native_handle(), t.up->next_layer().native_handle()});
        // On a thread of its own: a relay that stopped reading would hold the write, until the
        // watchdog ends it.
        std::thread sender([&] {
            std::error_code ignored;
            if (c.from_local) asio::write(t.local.local, asio::buffer(frame), ignored);
            else asio::write(*t.up, asio::buffer(frame), ignored);
        });
        sender.join();
        // Both sides see their connection end, without a frame; the relay lets go once they end theirs.
        auto rest = read_to_end(t.local.local, 10s);
        EXPECT_TRUE(rest && rest->empty()) << (rest ? "bytes came" : "the local connection stayed open");
        EXPECT_TRUE(t.gateway_closed_within(10s)) << "the gateway connection stayed open";
        // Only now: the whole frame may have been written before the relay took it.
        g_refuse_size = 0;
        EXPECT_EQ(g_refused.load(), 1) << "the frame's buffer was not the allocation refused";
        std::error_code ignored;  // the connection may be gone already
        t.local.local.shutdown(Tcp::socket::shutdown_send, ignored);
        t.up->next_layer().shutdown(Tcp::socket::shutdown_send, ignored);
        EXPECT_TRUE(t.released_within(10s)) << "the relay still holds its tunnel";
        EXPECT_FALSE(guard.fired());
    }
}

// A name lookup that throws, as one whose result cannot be held would: its tunnel is answered 502,
// and the process goes on.
TEST(LookupFault, ALookupThatThrowsGivesItsTunnelA502) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"any other failure", [] { throw std::runtime_error("lookup failed"); }},
    };
    TestGateway gw;
    const std::string gw_port = gw.address().substr(gw.address().rfind(':') + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto previous = remote::install_name_lookup(
            [fail = c.fail](const std::string&, const std::string&) -> remote::StreamResult<std::vector<Tcp::endpoint>> {
                fail();
                return std::vector<Tcp::endpoint>{};
            });
        remote::TunnelTarget target = gw.target("/v1/tunnel/s1/terminal");
        target.address = "throws.test:" + gw_port;
        Tunnel t;
        EXPECT_FALSE(t.open(start_listener(target)));
        EXPECT_TRUE(t.answer.starts_with("HTTP/1.1 502 ")) << t.answer;
        remote::install_name_lookup(std::move(previous));
    }
}

}  // namespace
}  // namespace qv::forwarder_testing
