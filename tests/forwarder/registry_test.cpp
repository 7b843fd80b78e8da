// The tunnel registry and the forwarder's run time, through open_tunnel as the adapter calls it.
// A program of its own: it looks at which threads the process has started.
#include "fixture.hpp"


#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/system/thread.hpp"
#include "threads_refused.hpp"

namespace qv::forwarder_testing {
namespace {

StoredRuntime runtime_for(const TestGateway& gw, std::string id) {
    const GatewayPki& pki = gateway_pki();
    StoredRuntime r;
    r.id = std::move(id);
    r.address = gw.address();
    r.name = "gateway";
    r.fingerprint = pki.fingerprint;
    r.ca_pem = pki.ca.cert;
    r.device_cert_pem = pki.device.cert;
    r.device_key_pem = pki.device.key;
    r.created = "2024-01-01T00:00:00Z";
    return r;
}

// How many threads named "quarnvale-forwarder" have started; a thread records its name once it
// runs, so this waits a little for `expected` of them.
std::size_t forwarder_threads(std::size_t expected) {
    std::size_t n = 0;
    for (int i = 0; i < 500; ++i) {
        auto names = platform::started_thread_names();
        n = static_cast<std::size_t>(std::count(names.begin(), names.end(), "quarnvale-forwarder"));
        if (n >= expected) break;
        std::this_thread::sleep_for(10ms);
    }
    return n;
}

using qv::peers::ThreadsRefused;

TEST(TunnelRegistry, ListenersPerRuntimeSiloAndKindOnTwoThreadsMadeOnFirstNeed) {
    TestGateway gw;
    gw.set_behaviour(TestGateway::Behaviour::Hand);
    const StoredRuntime first = runtime_for(gw, "0a1b");

    // A refused silo ID creates nothing.
    auto refused = remote::open_tunnel(first, "Dev", remote::TunnelKind::Terminal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(service_error_text(refused.error()),
              "invalid input: silo ID must start with a lowercase letter or digit and contain only lowercase "
              "letters, digits, and hyphens (max 64)");
    EXPECT_EQ(forwarder_threads(0), 0u);

    // A run time whose threads the system refuses: the request fails with the system's text,
    // and nothing is registered or started, so the next request builds it.
    {
        ThreadsRefused refusing;
        auto unbuilt = remote::open_tunnel(first, "dev-1", remote::TunnelKind::Terminal);
        ASSERT_FALSE(unbuilt);
        EXPECT_EQ(service_error_text(unbuilt.error()),
                  "service unavailable: the loopback forwarder run time cannot be built: " +
                      std::system_category().message(EAGAIN));
    }
    EXPECT_EQ(forwarder_threads(0), 0u);

    auto terminal = remote::open_tunnel(first, "dev-1", remote::TunnelKind::Terminal);
    ASSERT_TRUE(terminal) << service_error_debug(terminal.error());
    EXPECT_NE(*terminal, 0);
    EXPECT_EQ(forwarder_threads(2), 2u);

    auto again = remote::open_tunnel(first, "dev-1", remote::TunnelKind::Terminal);
    auto viewer = remote::open_tunnel(first, "dev-1", remote::TunnelKind::Viewer);
    auto other_silo = remote::open_tunnel(first, "dev-2", remote::TunnelKind::Terminal);
    auto other_runtime = remote::open_tunnel(runtime_for(gw, "ffff"), "dev-1", remote::TunnelKind::Terminal);
    ASSERT_TRUE(again && viewer && other_silo && other_runtime);
    EXPECT_EQ(*again, *terminal) << "a second request reuses the listener";
    EXPECT_NE(*viewer, *terminal);
    EXPECT_NE(*other_silo, *terminal);
    EXPECT_NE(*other_runtime, *terminal) << "runtimes with a silo of the same ID share no listener";

    // Re-paired: the same runtime and silo with new credentials get a listener that uses them.
    StoredRuntime repaired = first;
    repaired.device_cert_pem += "\n";
    auto fresh = remote::open_tunnel(repaired, "dev-1", remote::TunnelKind::Terminal);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *terminal);
    EXPECT_EQ(*remote::open_tunnel(repaired, "dev-1", remote::TunnelKind::Terminal), *fresh);
    EXPECT_EQ(forwarder_threads(2), 2u) << "the thread count does not grow with the tunnels";

    // Each listener tunnels to its own path.
    for (auto [port, path] : {std::pair{*terminal, "/v1/tunnel/dev-1/terminal"}, std::pair{*viewer, "/v1/tunnel/dev-1/viewer"},
                              std::pair{*other_silo, "/v1/tunnel/dev-2/terminal"}}) {
        SCOPED_TRACE(path);
        Tunnel t;
        ASSERT_TRUE(t.open(port)) << t.answer;
        auto up = gw.next_handed(10s);
        ASSERT_TRUE(up);
        EXPECT_TRUE(up->head.starts_with(std::string("GET ") + path + " HTTP/1.1\r\n")) << up->head;
    }
}

}  // namespace
}  // namespace qv::forwarder_testing
