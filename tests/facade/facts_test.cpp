// Runtime facts (token seeding throttle, reachability, reply form) and the uninstall guard,
// against a scripted wsl.exe, scripted services and a clock that skips and advances time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/runtime/wsl.hpp"
#include "adapter/win/facade.hpp"
#include "adapter/win/facts.hpp"
#include "adapter/win/recovery.hpp"
#include "eventually.hpp"
#include "local_world.hpp"
#include "scripted_services.hpp"
#include "tcp_server.hpp"

namespace {

using namespace std::chrono_literals;
using qv::test::silo_json;
using qv::test::workspaces_answer;
using qv::win::LocalFacade;
namespace fs = std::filesystem;

// The raw string keeps \n as two characters, so it is the script's JSON reader that turns it into
// a line break. With "Running" the distro's row becomes "* quarnvale-ubuntu Running 2".
std::string listing_rule(const std::string& state) {
    return R"({"args": ["--list", "--verbose"], "responses": [{"stdout": "  NAME STATE VERSION\n* quarnvale-ubuntu )" +
           state + R"( 2\n", "stdout_encoding": "utf16le", "exit": 0}]})";
}
// A JSON array in text form, matched against the arguments of the token read. token_reads()
// recognises the same call by its "-u" at index 2, so the two must change together.
const std::string kTokenReadArgs = R"(["-d", "quarnvale-ubuntu", "-u", "root", "--", "cat", "/etc/quarnvale/operator-token"])";
// The response is one complete JSON object, so each test chooses whether the read gives a token or
// fails.
std::string token_rule(const std::string& response) {
    return R"({"args": )" + kTokenReadArgs + R"(, "responses": [)" + response + "]}";
}
// Puts a comma before each rule but the first: rules a and b give {"rules": [a,b]}, and an empty
// list still gives valid JSON.
std::string script(const std::vector<std::string>& rules) {
    std::string out = R"({"rules": [)";
    for (std::size_t i = 0; i < rules.size(); ++i) out += (i ? "," : "") + rules[i];
    return out + "]}";
}

// The facade finds its services through LocalWorld, so a test scripts wsl.exe, calls
// runtime_facts() and then counts the wsl.exe calls that resulted.
class Facts : public ::testing::Test {
protected:
    // The time of the last token check is process-wide and outlasts a test. Without this reset, a
    // check made by an earlier test could hold back the first read that a later test counts on.
    void SetUp() override { qv::win::LAST_TOKEN_SYNC_CHECK.store(0); }

    int token_reads() {
        int n = 0;
        // The size test comes first because the listing call has just two arguments, and call[2]
        // would be out of range for it.
        for (const auto& call : world.wsl().calls()) n += call.size() > 2 && call[2] == "-u";
        return n;
    }
    void write_setup_record() {
        // LocalWorld creates the programdata folder but not the state folder below it, and an
        // ofstream does not create folders: without this step the record would silently not be
        // written.
        fs::create_directories(world.state_root());
        std::ofstream(world.state_root() / "setup.json")
            << R"({"bundleVersion":"1.3.5","distro":"quarnvale-ubuntu","repoCommit":"abc","provisionedAt":"2026-01-01"})";
    }

    qv::test::ScriptedBridge bridge;
    qv::test::ScriptedPolicy policy;
    // Shared with the world, so a test that advances this clock moves the time the facade sees.
    std::shared_ptr<qv::platform::VirtualClock> clock = std::make_shared<qv::platform::VirtualClock>();
    // Must stay below the three members above, as its initialiser uses them. Being last, it is
    // also destroyed first, while the services it points to still exist.
    qv::test::LocalWorld world{bridge.address(), policy.address(), clock};
};

TEST_F(Facts, TokenIsReadFromARunningDistroAtMostEveryFifteenSeconds) {
    write_setup_record();
    // The scripted read fails, so no token gets stored. A stored token would stop further reads by
    // itself and hide the throttle that this test measures.
    world.wsl().set_script(script({listing_rule("Running"), token_rule(R"({"stderr": "denied", "exit": 1})")}));
    const auto facade = LocalFacade::create();
    struct Step {
        std::chrono::seconds advance;
        // The total since the test began, not the reads of this step.
        int reads;
    };
    // A read on the first call, then on each call 15 s or more after the last read (the test
    // clock's calendar moves only when the test advances it).
    const Step steps[] = {{0s, 1}, {5s, 1}, {5s, 1}, {4s, 1}, {1s, 2}, {14s, 2}, {1s, 3}};
    // The calls fall at 0, 5, 10, 14, 15, 29 and 30 s. The reads come at 0, 15 and 30 s: a gap of
    // 14 s is too short and one of exactly 15 s is enough, counted anew from each read.
    for (const auto& step : steps) {
        clock->advance(step.advance);
        auto facts = facade.runtime_facts();
        EXPECT_FALSE(facts.token_configured);
        EXPECT_EQ(token_reads(), step.reads) << "after " << step.advance.count() << " s more";
    }
}

TEST_F(Facts, ASeededTokenCountsInTheSameAnswerAndAStoredOneIsKept) {
    write_setup_record();
    world.wsl().set_script(script({listing_rule("Running"), token_rule(R"({"stdout": "seeded\n", "exit": 0})")}));
    auto facts = LocalFacade::create().runtime_facts();
    EXPECT_TRUE(facts.token_configured);
    std::ifstream in(world.token_path());
    // Stream-buffer iterators do not skip white space, so this also shows that the line break
    // ending the scripted output is not stored with the token.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "seeded");

    world.store_token("mine");
    // 60 s is well past the 15 s throttle, so the missing second read can be put down to the
    // stored token alone.
    clock->advance(60s);
    EXPECT_TRUE(LocalFacade::create().runtime_facts().token_configured);
    EXPECT_EQ(token_reads(), 1);  // a stored token means no read
}

// The header words are JSON escapes inside raw strings, so the script reader decodes them and this
// source stays ASCII there. The CRLF line ends and wider column gaps also differ from
// listing_rule(), so finding the distro must rest neither on an English header nor on exact
// spacing.
TEST_F(Facts, ALocalizedListingStillSeedsTheToken) {
    // A Russian header (ИМЯ СОСТОЯНИЕ ВЕРСИЯ) above the distro's row.
    world.wsl().set_script(script(
        {R"({"args": ["--list", "--verbose"], "responses": [{"stdout": "  \u0418\u041c\u042f  )"
         R"(\u0421\u041e\u0421\u0422\u041e\u042f\u041d\u0418\u0415  \u0412\u0415\u0420\u0421\u0418\u042f\r\n)"
         R"(* quarnvale-ubuntu  Running  2\r\n", "stdout_encoding": "utf16le", "exit": 0}]})",
         token_rule(R"({"stdout": "seeded\n", "exit": 0})")}));
    auto facts = LocalFacade::create().runtime_facts();
    EXPECT_EQ(facts.wsl_state, "running");
    EXPECT_EQ(facts.setup_state, "failed");  // registered, but no setup record: a partial install
    EXPECT_TRUE(facts.token_configured);
    EXPECT_EQ(token_reads(), 1);
}

TEST_F(Facts, AStoppedDistroIsNotReadAndShowsAsAPartialInstall) {
    // The token rule would succeed if it were asked, so a read from the stopped distro would show
    // both in the count and in token_configured.
    world.wsl().set_script(script({listing_rule("Stopped"), token_rule(R"({"stdout": "t", "exit": 0})")}));
    auto facts = LocalFacade::create().runtime_facts();
    EXPECT_EQ(token_reads(), 0);
    EXPECT_TRUE(facts.wsl_present);
    EXPECT_EQ(facts.wsl_state, "stopped");
    EXPECT_EQ(facts.setup_state, "failed");
    EXPECT_FALSE(facts.token_configured);
}

TEST(FactsReachability, RuntimeConnectedNeedsBothServices) {
    struct Case {
        bool bridge_up, policy_up;
    };
    // All four combinations run, each with services and a world of its own, so no call or address
    // carries over to the next.
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        // Prints the two flags as digits: "10" means bridge up and policy down.
        SCOPED_TRACE(std::to_string(c.bridge_up) + std::to_string(c.policy_up));
        qv::test::ScriptedBridge bridge;
        qv::test::ScriptedPolicy policy;
        // A port on which nothing listens stands for a stopped service. The scripted service still
        // runs, but the world does not point to it.
        const std::string down = "127.0.0.1:" + std::to_string(qv::peers::unused_port());
        qv::test::LocalWorld world(c.bridge_up ? bridge.address() : down, c.policy_up ? policy.address() : down);
        // Without wsl.exe the reachability results come from the two services alone: with both up,
        // runtime_connected is true even though wsl_present is false.
        world.wsl().remove_program();
        auto facts = LocalFacade::create().runtime_facts();
        EXPECT_EQ(facts.bridge_reachable, c.bridge_up);
        EXPECT_EQ(facts.policy_reachable, c.policy_up);
        EXPECT_EQ(facts.runtime_connected, c.bridge_up && c.policy_up);
        EXPECT_FALSE(facts.wsl_present);
        EXPECT_EQ(facts.wsl_state, "unknown");
        EXPECT_EQ(facts.setup_state, "not_installed");
        EXPECT_TRUE(bridge.calls().empty());  // probes send nothing
    }
}

TEST(FactsJson, MembersInFixedOrderThenJobs) {
    // A default-constructed value has to serialise completely, with its "unknown" and
    // "not_installed" states as text.
    qv::win::RuntimeFacts none;
    EXPECT_EQ(qv::win::serialize_runtime_facts_reply(none, {}),
              R"({"wslPresent":false,"wslState":"unknown","bridgeReachable":false,"policyReachable":false,)"
              R"("runtimeConnected":false,"tokenConfigured":false,"setupState":"not_installed","jobs":[]})");
    // Filled by position, and five of the seven values are bools, so swapping two bool fields in
    // the struct would still compile.
    qv::win::RuntimeFacts all{true, "running", true, true, true, true, "installed"};
    // The four nullopt members are missing from the expected JSON below: an unset optional is left
    // out, not written as null.
    qv::jobs::JobSnapshot job{"job-2", "siloStop", "alpha", "running", std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, "2026-01-01T00:00:00Z", "silo-stop:alpha", "local"};
    // The same job goes in twice to show the comma between entries and that equal ids are not
    // merged.
    EXPECT_EQ(qv::win::serialize_runtime_facts_reply(all, {job, job}),
              R"({"wslPresent":true,"wslState":"running","bridgeReachable":true,"policyReachable":true,)"
              R"("runtimeConnected":true,"tokenConfigured":true,"setupState":"installed","jobs":[)"
              R"({"id":"job-2","kind":"siloStop","subject":"alpha","state":"running","startedAt":"2026-01-01T00:00:00Z",)"
              R"("key":"silo-stop:alpha","runtime":"local"},)"
              R"({"id":"job-2","kind":"siloStop","subject":"alpha","state":"running","startedAt":"2026-01-01T00:00:00Z",)"
              R"("key":"silo-stop:alpha","runtime":"local"}]})");
}

TEST(UninstallGuard, RefusesOnlyWhileARunningSiloIsListed) {
    const std::string uninstall_rules = script({R"({"args": ["--unregister", "quarnvale-ubuntu"], "responses": [{"exit": 0}]})",
                                                R"({"args": ["--terminate", "quarnvale-ubuntu"], "responses": [{"exit": 0}]})",
                                                R"({"args": ["--shutdown"], "responses": [{"exit": 0}]})"});
    struct Case {
        const char* name;
        bool bridge_up;
        std::vector<std::string> silos;
        bool refused;
    };
    // The state must match "running" exactly: "Running" and "starting" do not block the uninstall.
    // With the bridge down there is no list to check, and the uninstall goes ahead.
    const std::vector<Case> cases = {
        {"one running silo", true, {silo_json("a", "stopped"), silo_json("b", "running")}, true},
        {"no silo exactly running", true, {silo_json("a", "stopped"), silo_json("b", "Running"), silo_json("c", "starting")}, false},
        {"bridge down: no silo check", false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::ScriptedBridge bridge;
        // The guard gets its silo list from the reply to "Status", which is also the one bridge
        // call counted at the end of the loop.
        bridge.answer("Status", workspaces_answer(c.silos));
        const std::string down = "127.0.0.1:" + std::to_string(qv::peers::unused_port());
        qv::test::LocalWorld world(c.bridge_up ? bridge.address() : down, down);
        world.wsl().set_script(uninstall_rules);
        auto report = LocalFacade::create().uninstall_runtime();
        bool unregistered = false;
        for (const auto& call : world.wsl().calls()) unregistered |= call[0] == "--unregister";
        if (c.refused) {
            // ASSERT ends the test here, because error() on a report that holds a value would be
            // invalid; the other branch protects its use of the value in the same way.
            ASSERT_FALSE(report.has_value());
            EXPECT_EQ(qv::service_error_text(report.error()),
                      "runtime setup: silo(s) are still running \u2014 stop them before uninstalling the runtime");
            // The refusal has to come before anything is removed, so an error alone is not enough
            // proof.
            EXPECT_FALSE(unregistered);
        } else {
            ASSERT_TRUE(report.has_value()) << qv::service_error_text(report.error());
            EXPECT_NE(report->find("The Quarnvale runtime was uninstalled"), std::string::npos);
            EXPECT_TRUE(unregistered);
        }
        EXPECT_EQ(bridge.calls().size(), c.bridge_up ? 1u : 0u);
    }
}

TEST(UninstallGuard, AnUninstallEndsTheKeepaliveUntilTheNextStart) {
    const std::string down = "127.0.0.1:" + std::to_string(qv::peers::unused_port());
    qv::test::LocalWorld world(down, down);
    // The keepalive's sleep lasts until it is ended; every other wsl.exe call succeeds at once.
    world.wsl().set_script(R"({"rules": [{"args": ["-d", "quarnvale-ubuntu", "--", "sleep", "3600"],
        "responses": [{"delay_ms": 600000}]}], "default": {"exit": 0}})");
    auto sleeps = [&] {
        int n = 0;
        // Matches the five arguments of the scripted sleep rule, with "sleep" at index 3; the size
        // test keeps shorter calls from being indexed out of range.
        for (const auto& call : world.wsl().calls()) n += call.size() == 5 && call[3] == "sleep";
        return n;
    };

    qv::runtime::start_wsl_keepalive();
    // The call shows up in the log some time after the start returns, hence the polling. The
    // uninstall must meet a keepalive that is already asleep, or ending it would prove nothing.
    ASSERT_TRUE(qv::peers::eventually([&] { return sleeps() == 1; }));
    auto report = LocalFacade::create().uninstall_runtime();
    ASSERT_TRUE(report.has_value()) << qv::service_error_text(report.error());
    EXPECT_TRUE(qv::peers::eventually([] { return !qv::runtime::keepalive_started(); })) << "the keepalive outlived the uninstall";
    // Still one: ending the sleep must end the keepalive, not make it begin another sleep.
    EXPECT_EQ(sleeps(), 1);

    qv::runtime::start_wsl_keepalive();  // a runtime start after the uninstall
    EXPECT_TRUE(qv::peers::eventually([&] { return sleeps() == 2; }));
    qv::runtime::stop_wsl_keepalive();
    // The scripted sleep would last ten minutes, so the test waits here for the stop to take
    // effect before the scripted wsl.exe is destroyed.
    EXPECT_TRUE(qv::peers::eventually([] { return !qv::runtime::keepalive_started(); }));
}

}  // namespace
