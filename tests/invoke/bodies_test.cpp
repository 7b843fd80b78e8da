// The command bodies end to end: the harness against the fake bridge, the fake policy service and
// the scripted wsl.exe. The active-runtime commands that a paired runtime serves alike are in
// active_runtime_test.cpp, run against both runtimes.
#include "fixture.hpp"

#include "fake_bridge.hpp"
#include "eventually.hpp"
#include "fake_policy.hpp"

namespace qv::invoke_testing {
namespace {

using nlohmann::json;

class BodiesTest : public InvokeTest {
protected:
    peers::FakeBridge bridge;
    peers::FakePolicy policy;

    void SetUp() override {
        InvokeTest::SetUp();
        env["QUARNVALE_WORKSPACE_ADDRESS"] = bridge.address();
        env["QUARNVALE_POLICY_ADDRESS"] = policy.address();
        policy.set_expected_operator_token("tok-1");
        store_token("tok-1");
    }
    void store_token(const std::string& token) {
        fs::create_directories(token_file().parent_path());
        std::ofstream(token_file(), std::ios::trunc) << token;
    }
};

TEST_F(BodiesTest, DecisionsNeedTheStoredToken) {
    fs::remove(token_file());
    const auto before = policy.raw_requests().size();
    auto text = err("deny_request", R"({"requestId":"r1"})");
    EXPECT_EQ(text.rfind("operator-token-missing: ", 0), 0u) << text;
    EXPECT_EQ(policy.raw_requests().size(), before);
    store_token("wrong");
    text = err("list_network_requests");
    EXPECT_EQ(text.rfind("operator-token-mismatch: ", 0), 0u) << text;
}

TEST_F(BodiesTest, ViewerAndTerminalUrls) {
    create("eps");
    // Not running yet: no ports.
    EXPECT_EQ(err("open_viewer", R"({"id":"eps"})"), "silo has no manager-assigned viewer port");
    invoke({"--wait", "start_silo", R"({"id":"eps"})"});
    auto silo = ok("list_silos")[0];
    const auto terminal_port = silo["terminal_port"].get<int>();
    EXPECT_EQ(ok("terminal_ws_url", R"({"id":"eps"})"), "ws://127.0.0.1:" + std::to_string(terminal_port) + "/");

    // The browser is started with the checked URL; without one the fixed text is answered.
    EXPECT_EQ(err("open_viewer", R"({"id":"eps"})"), "Could not open the system browser on this host.");
    const auto log = root / "browser.log";
    std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
    env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
    EXPECT_EQ(ok("open_viewer", R"({"id":"eps"})"), nullptr);
    EXPECT_EQ(ok("open_terminal", R"({"id":"eps"})"), nullptr);
    // The browser is started without being waited for: its lines are looked for until they are there.
    std::string lines;
    qv::peers::eventually([&] {
        std::ifstream in(log);
        lines.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return std::count(lines.begin(), lines.end(), '\n') >= 2;
    });
    EXPECT_NE(lines.find("http://127.0.0.1:" + std::to_string(silo["viewer_port"].get<int>()) + "/vnc.html\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("http://127.0.0.1:" + std::to_string(terminal_port) + "/\n"), std::string::npos) << lines;
}

TEST_F(BodiesTest, RuntimeFactsCarryTheJobs) {
    create("zeta");
    auto facts = ok("runtime_facts");
    const std::vector<std::string> keys = {"wslPresent",       "wslState",       "bridgeReachable", "policyReachable",
                                           "runtimeConnected", "tokenConfigured", "setupState",      "jobs"};
    std::vector<std::string> got;
    for (auto it = facts.begin(); it != facts.end(); ++it) got.push_back(it.key());
    std::sort(got.begin(), got.end());
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
    EXPECT_EQ(facts["bridgeReachable"], true);
    EXPECT_EQ(facts["tokenConfigured"], true);
    EXPECT_EQ(facts["jobs"], json::array());  // jobs live in the process that ran them
}

TEST_F(BodiesTest, RevealOperatorTokenPrefersTheStoredOne) {
    EXPECT_EQ(ok("reveal_operator_token"), "tok-1");
    fs::remove(token_file());
    auto text = err("reveal_operator_token");
    EXPECT_EQ(text.rfind("runtime setup: ", 0), 0u) << text;  // no wsl.exe to read it from
    EXPECT_FALSE(fs::exists(token_file()));

    // Read from the distro each time and never stored on this road.
    fake_wsl(R"({"rules":[{"args":["-d","quarnvale-ubuntu","-u","root","--","cat","/etc/quarnvale/operator-token"],)"
             R"("responses":[{"stdout":"  distro-tok\n","exit":0}]}]})");
    EXPECT_EQ(ok("reveal_operator_token"), "distro-tok");
    EXPECT_EQ(ok("reveal_operator_token"), "distro-tok");
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_EQ(ok("setup_fetch_token"), "distro-tok");
    EXPECT_FALSE(fs::exists(token_file()));
    // refetch stores what the distro holds, replacing the stored token.
    store_token("old");
    EXPECT_EQ(ok("refetch_operator_token"), nullptr);
    EXPECT_EQ(read(token_file()), "distro-tok");
}

TEST_F(BodiesTest, RedTeamAndImagesThroughTheBridge) {
    auto status = ok("red_team_status");
    EXPECT_TRUE(status.contains("state")) << status.dump();
    EXPECT_EQ(ok("red_team_run"), nullptr);
    auto images = ok("list_images");
    ASSERT_TRUE(images.is_array());
}

TEST_F(BodiesTest, EnsureRuntimeStartsTheDistro) {
    EXPECT_EQ(err("ensure_runtime").rfind("WSL is unavailable: ", 0), 0u);
    fake_wsl(R"({"rules":[{"args":["-d","quarnvale-ubuntu","--","true"],"responses":[{"exit":0}]}],"default":{"exit":0}})");
    EXPECT_EQ(ok("ensure_runtime"), "runtime started");
    std::ifstream log(root / "wsl-calls.log");
    std::string first;
    std::getline(log, first);
    EXPECT_EQ(first, R"(["-d","quarnvale-ubuntu","--","true"])");
}

TEST_F(BodiesTest, LocalCommandsIgnoreARemoteActiveTarget) {
    const fs::path store = root / "appdata" / "com.torvelin42.quarnvale" / "remote-runtimes.json";
    std::ofstream(store) << json{{"active", "remote:0a0a0a0a0a0a"},
                                 {"runtimes",
                                  {{{"id", "0a0a0a0a0a0a"}, {"address", "gw.example:7443"}, {"name", "gw"},
                                    {"fingerprint", "ab"}, {"ca_pem", "ca"}, {"device_cert_pem", "c"},
                                    {"device_key_pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
                                    {"created", "2026-01-02T03:04:05Z"}}}}}
                                .dump();
    // The stored identity is made up, so the active-runtime commands fail on the remote adapter ...
    const std::string remote = err("list_silos");
    EXPECT_EQ(remote.rfind("invalid service response: the device identity is invalid: ", 0), 0u) << remote;
    EXPECT_EQ(err("list_network_requests"), remote);
    // ... while the local-runtime commands still act on the local one.
    EXPECT_TRUE(ok("red_team_status").contains("state"));
    EXPECT_EQ(ok("runtime_facts")["bridgeReachable"], true);
    EXPECT_EQ(ok("reveal_operator_token"), "tok-1");
    EXPECT_EQ(ok("list_runtimes")[0]["active"], true);
}

TEST_F(BodiesTest, SetupUninstallIsAJob) {
    auto run = invoke({"--wait", "setup_uninstall"});
    ASSERT_EQ(run.exit_code, 0) << run.first();
    auto jobs = json::parse(run.lines.at(1));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["kind"], "setupUninstall");
    EXPECT_EQ("\"" + jobs[0]["id"].get<std::string>() + "\"", run.lines[0].substr(3));
}

}  // namespace
}  // namespace qv::invoke_testing
