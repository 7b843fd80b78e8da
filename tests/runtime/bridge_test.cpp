#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapter/runtime/bridge.hpp"
#include "eventually.hpp"
#include "fake_bridge.hpp"
#include "platform/system/clock.hpp"
#include "tcp_server.hpp"

namespace pf = qv::platform;
namespace rt = qv::runtime;
using namespace std::chrono_literals;
using qv::ServiceError;
using qv::peers::FakeBridge;

namespace {
const ServiceError kUnavailable = ServiceError::service_unavailable(std::string(rt::kBridgeUnavailableText));
const ServiceError kInvalid = ServiceError::protocol("workspace service returned an invalid response");
}  // namespace

TEST(WireEnvelope, WritesKeysInOrderAndLeavesOutUnsetFields) {
    rt::WireRequest q;
    q.method = "CreateWorkspace";
    q.egress_policy = "deny";
    q.image_id = "";
    q.variables = {{"B", "2"}, {"A", "1\"quoted\""}};
    EXPECT_EQ(rt::write_wire_request(q),
              R"({"method":"CreateWorkspace","egress_policy":"deny","image_id":"","variables":{"A":"1\"quoted\"","B":"2"}})");
    rt::WireRequest all;
    all.method = "M";
    all.workspace_id = "w";
    all.egress_policy = "allow";
    all.image_id = "i";
    all.image_name = "n";
    all.variables = {{"V", "v"}};
    all.secrets = {{"S", "s"}};
    all.clear_secrets = {"C2", "C1"};
    EXPECT_EQ(rt::write_wire_request(all),
              R"({"method":"M","workspace_id":"w","egress_policy":"allow","image_id":"i","image_name":"n",)"
              R"("variables":{"V":"v"},"secrets":{"S":"s"},"clear_secrets":["C2","C1"]})");
}

TEST(WireEnvelope, ReadsAnswersStrictly) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"ok":true})", true},
        {R"(  {"ok":false,"error":null,"extra":{"deep":[1,2,{"x":null}]}} )", true},
        {R"({"ok":true,"loaded":null,"workspaces":null})", true},
        {R"([true])", true},
        {R"([true,"e",null,null,null,null,false,null])", true},
        {R"([])", false},
        {R"([true,null,null,null,null,null,null,null,null])", false},
        {R"({"ok":null})", false},
        {R"({"error":"x"})", false},
        {R"({"ok":"true"})", false},
        {R"({"ok":true,"ok":true})", false},
        {R"({"ok":true} x)", false},
        {R"({"ok":true,"workspace":{"id":"a"}})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::read_wire_response(c.text).has_value(), c.valid) << c.text;
}

TEST(BridgeClient, DrivesTheSiloLifecycleAgainstTheFakeBridge) {
    FakeBridge bridge;
    rt::WorkspaceBridgeClient c(bridge.address());

    auto created = rt::bridge_create_workspace(c, {"", "deny", "demo-agent", {{"MODE", "fast"}}, {}});
    ASSERT_TRUE(created) << qv::service_error_text(created.error());
    EXPECT_EQ(created->id, "silo-1");
    EXPECT_EQ(bridge.requests().back(),
              R"({"method":"CreateWorkspace","egress_policy":"deny","image_id":"demo-agent","variables":{"MODE":"fast"}})");

    auto started = rt::bridge_start_workspace(c, "silo-1");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, "running");
    EXPECT_NE(started->terminal_port, 0);

    auto with_secret = rt::bridge_replace_secret(c, "silo-1", "API_KEY", "sk");
    ASSERT_TRUE(with_secret);
    EXPECT_EQ(with_secret->secret_names, (std::vector<std::string>{"API_KEY"}));
    EXPECT_EQ(bridge.requests().back(),
              R"({"method":"UpdateWorkspaceSecrets","workspace_id":"silo-1","secrets":{"API_KEY":"sk"}})");
    auto cleared = rt::bridge_clear_secret(c, "silo-1", "API_KEY");
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->secret_names.empty());
    EXPECT_EQ(bridge.requests().back(),
              R"({"method":"UpdateWorkspaceSecrets","workspace_id":"silo-1","clear_secrets":["API_KEY"]})");

    auto listed = rt::bridge_list_workspaces(c);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(bridge.requests().back(), R"({"method":"Status"})");
    EXPECT_TRUE(rt::bridge_stop_workspace(c, "silo-1"));
    EXPECT_TRUE(rt::bridge_recover_workspace(c, "silo-1"));
    EXPECT_TRUE(rt::bridge_destroy_workspace(c, "silo-1"));

    auto gone = rt::bridge_workspace_status(c, "silo-1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), ServiceError::service_rejected("workspace not found"));
}

TEST(BridgeClient, ImagesAndRedTeam) {
    FakeBridge bridge;
    rt::WorkspaceBridgeClient c(bridge.address());
    auto images = rt::bridge_list_images(c);
    ASSERT_TRUE(images);
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0].variables.at(0).kind, "secret");
    auto loaded = rt::bridge_load_image(c, "demo-agent");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded);
    EXPECT_EQ(bridge.requests().back(), R"({"method":"LoadImage","image_name":"demo-agent"})");
    auto states = rt::bridge_list_image_states(c);
    ASSERT_TRUE(states);
    EXPECT_TRUE(states->at(0).present);
    EXPECT_TRUE(rt::bridge_run_red_team(c));
    auto red = rt::bridge_red_team_status(c);
    ASSERT_TRUE(red);
    EXPECT_EQ(red->state, "passed");
}

TEST(BridgeClient, AbsentAnswerFieldsFollowEachOperationsRule) {
    FakeBridge bridge("fixed");
    rt::WorkspaceBridgeClient c(bridge.address());
    bridge.set_answer(R"({"ok":true,"workspaces":null,"loaded":null})");
    EXPECT_TRUE(rt::bridge_list_workspaces(c)->empty());
    EXPECT_TRUE(rt::bridge_list_images(c)->empty());
    EXPECT_TRUE(rt::bridge_list_image_states(c)->empty());
    EXPECT_TRUE(*rt::bridge_load_image(c, "x"));
    EXPECT_TRUE(rt::bridge_destroy_workspace(c, "a"));
    EXPECT_TRUE(rt::bridge_run_red_team(c));
    EXPECT_EQ(rt::bridge_workspace_status(c, "a").error(), ServiceError::protocol("workspace service did not return the silo"));
    EXPECT_EQ(rt::bridge_start_workspace(c, "a").error(), ServiceError::protocol("workspace service did not return the silo"));
    EXPECT_EQ(rt::bridge_create_workspace(c, {"a", "allow", "i", {}, {}}).error(),
              ServiceError::protocol("workspace service did not return the new silo"));
    EXPECT_EQ(rt::bridge_red_team_status(c).error(),
              ServiceError::protocol("workspace service did not return the red-team gate state"));
    bridge.set_answer(R"({"ok":true,"loaded":false,"error":"ignored"})");
    EXPECT_FALSE(*rt::bridge_load_image(c, "x"));
}

TEST(BridgeClient, MapsEveryKindOfBadAnswer) {
    struct Case {
        const char* scenario;
        const char* answer;
        ServiceError error;
    } cases[] = {
        {"close", "", kInvalid},
        {"ok-missing", "", kInvalid},
        {"ok-null", "", kInvalid},
        {"ok-false", "", ServiceError::service_rejected("workspace service rejected the request")},
        {"fixed", R"({"ok":false,"error":null})", ServiceError::service_rejected("workspace service rejected the request")},
        {"ok-false-empty", "", ServiceError::service_rejected("")},
        {"fixed", R"({"ok":false,"error":"workspace not found"})", ServiceError::service_rejected("workspace not found")},
        {"fixed", R"({"ok":true,"ok":true})", kInvalid},
        {"fixed", R"({"ok":true}{})", kInvalid},
        {"overlong", "", kInvalid},
        {"non-utf8", "", ServiceError::service_unavailable("workspace bridge read failed")},
    };
    for (const auto& c : cases) {
        FakeBridge bridge(c.scenario);
        bridge.set_answer(c.answer);
        auto r = rt::bridge_exchange(rt::WorkspaceBridgeClient(bridge.address()), {"Status", {}, {}, {}, {}, {}, {}, {}});
        ASSERT_FALSE(r) << c.scenario << " " << c.answer;
        EXPECT_EQ(r.error(), c.error) << c.scenario << " " << c.answer;
    }
}

TEST(BridgeClient, UnreachableAndSilentServices) {
    FakeBridge refused("refused");
    auto r = rt::bridge_list_workspaces(rt::WorkspaceBridgeClient(refused.address()));
    EXPECT_EQ(r.error(), kUnavailable);
    EXPECT_EQ(rt::bridge_list_workspaces(rt::WorkspaceBridgeClient("no-colon")).error(), kUnavailable);

    // 120 s read time-out -> 2.4 s; the 5 s connect time-out becomes 100 ms, which a loopback
    // connect still makes on a loaded machine.
    pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.02));
    for (const char* scenario : {"silence", "hang"}) {
        FakeBridge bridge(scenario);
        auto start = std::chrono::steady_clock::now();
        auto silent = rt::bridge_list_workspaces(rt::WorkspaceBridgeClient(bridge.address()));
        ASSERT_FALSE(silent) << scenario;
        EXPECT_EQ(silent.error(), ServiceError::service_unavailable("workspace bridge read failed")) << scenario;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the read waited its unscaled 120 s";
    }
}

TEST(BridgeClient, ConnectsOnlyToRealLoopbackAddresses) {
    // A documentation-range address would make a connect wait; it is refused before any connect.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rt::bridge_list_workspaces(rt::WorkspaceBridgeClient("192.0.2.1:18083")).error(), kUnavailable);
    EXPECT_FALSE(rt::bridge_reachable(rt::WorkspaceBridgeClient("192.0.2.1:18083")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    // The accepted spellings of a port reach the service too.
    FakeBridge bridge;
    EXPECT_TRUE(rt::bridge_list_workspaces(rt::WorkspaceBridgeClient("127.0.0.1:+0000" + std::to_string(bridge.port()))));
    EXPECT_TRUE(rt::bridge_reachable("127.0.0.1:" + std::to_string(bridge.port())));
}

TEST(BridgeClient, RequestSizeLimit) {
    FakeBridge bridge("fixed");
    bridge.set_answer(R"({"ok":true})");
    rt::WorkspaceBridgeClient c(bridge.address());
    const std::string frame = R"({"method":"LoadImage","image_name":""})";
    rt::WireRequest q;
    q.method = "LoadImage";
    q.image_name = std::string(rt::kMaxBridgeRequestBytes - frame.size(), 'a');
    ASSERT_EQ(rt::write_wire_request(q).size(), rt::kMaxBridgeRequestBytes);
    EXPECT_TRUE(rt::bridge_exchange(c, q));
    EXPECT_EQ(bridge.requests().back().size(), rt::kMaxBridgeRequestBytes);
    q.image_name->push_back('a');
    EXPECT_EQ(rt::bridge_exchange(c, q).error(),
              ServiceError::invalid_input("request exceeds the workspace service size limit"));
    FakeBridge refused("refused");
    EXPECT_EQ(rt::bridge_exchange(rt::WorkspaceBridgeClient(refused.address()), q).error(), kUnavailable);
}

TEST(BridgeClient, ChecksArgumentsBeforeConnecting) {
    FakeBridge bridge;
    rt::WorkspaceBridgeClient c(bridge.address());
    const auto silo_msg = ServiceError::invalid_input(
        "silo ID must start with a lowercase letter or digit and contain only lowercase letters, digits, and hyphens (max 64)");
    const auto name_msg = ServiceError::invalid_input("configuration name must be an upper-case identifier");
    const auto image_msg = ServiceError::invalid_input("image name must be a lowercase identifier");
    EXPECT_EQ(rt::bridge_start_workspace(c, "Alpha").error(), silo_msg);
    EXPECT_EQ(rt::bridge_stop_workspace(c, "-a").error(), silo_msg);
    EXPECT_EQ(rt::bridge_destroy_workspace(c, std::string(65, 'a')).error(), silo_msg);
    EXPECT_EQ(rt::bridge_workspace_status(c, "").error(), silo_msg);
    EXPECT_EQ(rt::bridge_replace_secret(c, "BAD", "bad", std::string(9000, 'x')).error(), silo_msg);
    EXPECT_EQ(rt::bridge_replace_secret(c, "ok", "bad", std::string(9000, 'x')).error(), name_msg);
    EXPECT_EQ(rt::bridge_replace_secret(c, "ok", "KEY", std::string(8193, 'x')).error(),
              ServiceError::invalid_input("secret KEY is too long"));
    EXPECT_EQ(rt::bridge_clear_secret(c, "ok", "lower").error(), name_msg);
    for (std::string bad : {std::string("-a"), std::string("a-"), std::string("A"), std::string("a_b"), std::string(""),
                            std::string(65, 'a')})
        EXPECT_EQ(rt::bridge_load_image(c, bad).error(), image_msg) << bad;
    EXPECT_EQ(bridge.connections(), 0);

    EXPECT_EQ(rt::bridge_replace_secret(c, "ok", "KEY", std::string(8192, 'x')).error(),
              ServiceError::service_rejected("workspace not found"));
    EXPECT_EQ(rt::bridge_load_image(c, "a--" + std::string(61, 'b')).has_value(), true);
}

TEST(BridgeProbe, ConnectsWithoutSending) {
    FakeBridge bridge;
    EXPECT_TRUE(rt::bridge_reachable(rt::WorkspaceBridgeClient(bridge.address())));
    ASSERT_TRUE(qv::peers::eventually([&] { return bridge.connections() > 0; }));
    EXPECT_TRUE(bridge.requests().empty());
    FakeBridge refused("refused");
    EXPECT_FALSE(rt::bridge_reachable(rt::WorkspaceBridgeClient(refused.address())));
}
