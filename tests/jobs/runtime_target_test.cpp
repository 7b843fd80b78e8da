// The remote side of the active runtime resolution against the fake gateway: every command and job
// resolves afresh, but the gateway client of a paired runtime is kept and shared until the stored
// entry changes or the runtime is removed.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/remote/runtime_entries.hpp"
#include "gateway_peer.hpp"
#include "local_world.hpp"
#include "paired_gateway.hpp"

namespace {

namespace rt = qv::remote::testing;
using qv::remote::ChannelClient;
using qv::remote::RemoteAdapter;

class RemoteTarget : public ::testing::Test {
protected:
    void SetUp() override {
        paired = rt::pair_with(gateway);
        select({paired});
    }

    void select(const std::vector<qv::StoredRuntime>& runtimes, const std::string& id = "") {
        world.write_store(rt::store_json(runtimes, "remote:" + (id.empty() ? runtimes.front().id : id)));
    }

    // The adapter of the active target, which must be remote.
    static RemoteAdapter resolve() {
        auto target = qv::jobs::resolve_active_runtime_text();
        if (!target) throw std::runtime_error(target.error());
        auto* adapter = std::get_if<RemoteAdapter>(&*target);
        if (adapter == nullptr) throw std::runtime_error("the target is local");
        return std::move(*adapter);
    }

    // The client certificate of each workspace request the gateway saw since `from`.
    static std::vector<std::string> client_fingerprints(const qv::peers::GatewayPeer& at, std::size_t from) {
        std::vector<std::string> out;
        for (const auto& r : rt::requests_since(at, from)) {
            if (r.value("route", "") == "/v1/workspace") out.push_back(r.value("client_fingerprint", ""));
        }
        return out;
    }

    qv::peers::GatewayPeer gateway;
    qv::test::LocalWorld world{"127.0.0.1:1", "127.0.0.1:1"};
    qv::StoredRuntime paired;
};

TEST_F(RemoteTarget, CommandsOfOneRuntimeShareItsClient) {
    auto first = resolve();
    auto second = resolve();
    EXPECT_EQ(first.client(), second.client());
    ASSERT_TRUE(first.list_silos());
    ASSERT_TRUE(second.list_silos());
    // One resolution for every request, from several threads at once, as the command pool runs them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                auto adapter = resolve();
                if (adapter.client() != first.client() || !adapter.list_silos()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(RemoteTarget, AChangedEntryGetsANewClientAtOnce) {
    qv::peers::GatewayPeer other;
    struct Case {
        const char* what;
        std::function<qv::StoredRuntime()> change;
        const qv::peers::GatewayPeer* reached;
    };
    const Case cases[] = {
        // Removed by hand and paired again: the same id with another device key and certificate.
        {"paired again with another key", [&] { return rt::pair_with(gateway); }, &gateway},
        {"another address, certificate and key",
         [&] {
             auto moved = rt::pair_with(other);
             moved.id = paired.id;
             return moved;
         },
         &other},
        {"another name",
         [&] {
             auto renamed = paired;
             renamed.name = "renamed";
             return renamed;
         },
         &gateway},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        select({paired});
        auto before = resolve();
        ASSERT_TRUE(before.list_silos());
        const std::size_t from = rt::requests_since(*c.reached).size();

        const qv::StoredRuntime changed = c.change();
        ASSERT_EQ(changed.id, paired.id);
        select({changed});
        auto after = resolve();
        EXPECT_NE(after.client(), before.client());
        EXPECT_EQ(after.runtime(), changed);
        ASSERT_TRUE(after.list_silos());
        auto seen = client_fingerprints(*c.reached, from);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(resolve().client(), after.client()) << "the new client is kept in turn";
        if (changed.device_cert_pem != paired.device_cert_pem) {
            // The request showed the new certificate, not the one of the client built before.
            const std::size_t at_before = rt::requests_since(gateway).size();
            select({paired});
            ASSERT_TRUE(resolve().list_silos());
            auto old_cert = client_fingerprints(gateway, at_before);
            ASSERT_EQ(old_cert.size(), 1u);
            EXPECT_NE(seen.front(), old_cert.front());
        }
    }
}

TEST_F(RemoteTarget, ARemovedRuntimeLeavesNoClientBehind) {
    qv::peers::GatewayPeer other;
    const qv::StoredRuntime second = rt::pair_with(other, "second");
    ASSERT_NE(second.id, paired.id);
    struct Case {
        const char* what;
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"removed by the command", [&] { ASSERT_TRUE(qv::remote::remove_remote_runtime_entry(paired.id)); }},
        // The store edited by hand: the next resolution finds the id gone.
        {"removed from the file",
         [&] {
             select({second}, paired.id);
             EXPECT_FALSE(qv::jobs::resolve_active_runtime_text());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        select({paired, second});
        std::weak_ptr<const ChannelClient> kept;
        {
            auto adapter = resolve();
            ASSERT_TRUE(adapter.list_silos());
            kept = adapter.client();
        }
        EXPECT_FALSE(kept.expired());
        c.remove();
        EXPECT_TRUE(kept.expired());
    }
}

}  // namespace
