// The command bodies end to end: the harness against the fake bridge, the fake policy service and
// the scripted wsl.exe.
#include "fixture.hpp"

#include "fake_bridge.hpp"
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
    // Runs the command and returns its answer JSON, failing the test on an error.
    json ok(const std::string& command, const std::string& args = "{}") {
        auto run = invoke({command, args});
        EXPECT_EQ(run.exit_code, 0) << command << ": " << run.first();
        if (run.first().rfind("ok ", 0) != 0) return nullptr;
        return json::parse(run.first().substr(3));
    }
    std::string err(const std::string& command, const std::string& args = "{}") {
        auto run = invoke({command, args});
        EXPECT_EQ(run.exit_code, 1) << command << ": " << run.first();
        return run.first().rfind("err ", 0) == 0 ? run.first().substr(4) : run.first();
    }
    // Creates a silo through the command and waits for its job.
    void create(const std::string& id) {
        auto run = invoke({"--wait", "create_silo",
                           json{{"id", id}, {"egressPolicy", "deny"}, {"imageId", "pi"}, {"variables", json::object()},
                                {"secrets", json::object()}, {"allowedDestinations", json::array()}}
                               .dump()});
        ASSERT_EQ(run.exit_code, 0) << run.first();
        ASSERT_EQ(run.lines.size(), 2u);
        auto jobs = json::parse(run.lines[1]);
        ASSERT_EQ(jobs.size(), 1u);
        ASSERT_EQ(jobs[0]["state"], "succeeded") << jobs.dump();
    }
};

const char* kSiloIdText =
    "invalid input: silo ID must start with a lowercase letter or digit and contain only lowercase letters, digits, and "
    "hyphens (max 64)";

TEST_F(BodiesTest, StartSiloAnswersAJobIdAndTheJobSucceeds) {
    create("alpha");
    auto run = invoke({"--wait", "start_silo", R"({"id":"alpha"})"});
    ASSERT_EQ(run.exit_code, 0) << run.first();
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(run.lines[0], std::regex(R"re(ok "job-[0-9]+")re"))) << run.lines[0];
    auto jobs = json::parse(run.lines[1]);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["kind"], "siloStart");
    EXPECT_EQ(jobs[0]["subject"], "alpha");
    EXPECT_EQ(jobs[0]["state"], "succeeded");
    EXPECT_EQ(jobs[0]["summary"], "silo alpha started");
    EXPECT_EQ("\"" + jobs[0]["id"].get<std::string>() + "\"", run.lines[0].substr(3));

    auto silos = ok("list_silos");
    ASSERT_EQ(silos.size(), 1u);
    EXPECT_EQ(silos[0]["id"], "alpha");
    EXPECT_EQ(silos[0]["status"], "running");
}

TEST_F(BodiesTest, LifeCycleJobsRecordTheirOutcome) {
    create("beta");
    const struct {
        const char* command;
        const char* kind;
        const char* summary;
    } cases[] = {
        {"stop_silo", "siloStop", "silo beta stopped"},       {"restart_silo", "siloRestart", "silo beta restarted"},
        {"recover_silo", "siloRecover", "silo beta recovered"}, {"destroy_silo", "siloDestroy", "silo beta destroyed"},
    };
    for (const auto& c : cases) {
        auto run = invoke({"--wait", c.command, R"({"id":"beta"})"});
        ASSERT_EQ(run.lines.size(), 2u) << c.command;
        auto jobs = json::parse(run.lines[1]);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]["kind"], c.kind);
        EXPECT_EQ(jobs[0]["state"], "succeeded") << jobs.dump();
        EXPECT_EQ(jobs[0]["summary"], c.summary);
    }
    EXPECT_EQ(ok("list_silos"), json::array());
    // A failed operation is the job's, not the command's: the command still answers a job id.
    auto run = invoke({"--wait", "start_silo", R"({"id":"beta"})"});
    EXPECT_EQ(run.exit_code, 0);
    auto jobs = json::parse(run.lines.at(1));
    EXPECT_EQ(jobs[0]["state"], "failed");
    EXPECT_EQ(jobs[0]["error"], "service rejected request: workspace not found");
}

TEST_F(BodiesTest, LifeCycleIdsAreCheckedBeforeAnyJob) {
    for (const std::string command : {"start_silo", "stop_silo", "restart_silo", "recover_silo", "destroy_silo"}) {
        for (const std::string& id : std::vector<std::string>{"", "Alpha", "-a", std::string(65, 'a')}) {
            auto run = invoke({"--wait", command, json{{"id", id}}.dump()});
            EXPECT_EQ(run.first(), std::string("err ") + kSiloIdText) << command << " " << id;
            EXPECT_EQ(run.lines.at(1), "[]") << "a job was queued for " << command << " " << id;
        }
    }
    auto run = invoke({"--wait", "stop_silo", json{{"id", std::string(64, 'a')}}.dump()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(bridge.connections() > 0, true);
}

TEST_F(BodiesTest, CreateSiloChecksComeFirstAndQueueNothing) {
    auto args = [](json vars, json secrets, std::string image = "pi", std::string id = "s1") {
        return json{{"id", id},         {"egressPolicy", "deny"}, {"imageId", image},
                    {"variables", vars}, {"secrets", secrets},     {"allowedDestinations", json::array()}}
            .dump();
    };
    json ten = json::object(), seven = json::object();
    for (int i = 0; i < 10; ++i) ten["V" + std::to_string(i)] = "v";
    for (int i = 0; i < 7; ++i) seven["S" + std::to_string(i)] = "s";
    auto many = invoke({"--wait", "create_silo", args(ten, seven)});
    EXPECT_EQ(many.first(), "err Too many configuration values.");
    EXPECT_EQ(many.lines.at(1), "[]");
    auto both_bad = invoke({"--wait", "create_silo", args(json::object(), json::object(), "Pi", "Bad")});
    EXPECT_EQ(both_bad.first(), "err invalid input: image ID must be a lowercase catalog identifier");
    EXPECT_EQ(both_bad.lines.at(1), "[]");
    EXPECT_EQ(bridge.connections(), 0);
}

TEST_F(BodiesTest, CreateSiloSetsTheDefaultDecisionAndAllowList) {
    auto run = invoke({"--wait", "create_silo",
                       json{{"id", "gamma"}, {"egressPolicy", "deny"}, {"imageId", "pi"}, {"variables", {{"A", "1"}}},
                            {"secrets", {{"K", "s"}}}, {"allowedDestinations", {"example.org:443"}}}
                           .dump()});
    ASSERT_EQ(run.exit_code, 0) << run.first();
    auto jobs = json::parse(run.lines.at(1));
    EXPECT_EQ(jobs[0]["kind"], "siloCreate");
    EXPECT_EQ(jobs[0]["state"], "succeeded") << jobs.dump();
    EXPECT_EQ(jobs[0]["summary"], "silo gamma created");
    EXPECT_EQ(policy.defaults().count("gamma"), 1u);
    EXPECT_EQ(policy.allowlists().count("gamma"), 1u);
    auto silos = ok("list_silos");
    ASSERT_EQ(silos.size(), 1u);
    EXPECT_EQ(silos[0]["secret_names"], json::array({"K"}));
}

TEST_F(BodiesTest, ApproveRequestTurnsTheDurationIntoTheDecision) {
    policy.set_pending_json(
        R"([{"request_id":"r1","request":{"workspace_id":"alpha","destination":"example.org","port":443,"protocol":"tcp"},)"
        R"("status":"pending","created_at":"2026-01-01T00:00:00Z","decision":null,"expires_at":null}])");
    const struct {
        json duration;
        std::string answer;
        std::string action;  // what reached the service, empty when nothing was sent
    } cases[] = {
        {0, "ok null", R"("action":"allow_once")"},
        {600, "ok null", R"("action":"allow_for")"},
        {601, "err invalid input: approval duration must be between 1 and 600 seconds", ""},
        {-1, "err invalid args `durationSeconds` for command `approve_request`: invalid value: integer `-1`, expected u32", ""},
    };
    for (const auto& c : cases) {
        const auto before = policy.raw_requests().size();
        auto run = invoke({"approve_request", json{{"requestId", "r1"}, {"durationSeconds", c.duration}}.dump()});
        EXPECT_EQ(run.first(), c.answer) << c.duration;
        const auto requests = policy.raw_requests();
        std::string sent;
        for (auto i = before; i < requests.size(); ++i)
            if (requests[i].rfind("POST /requests/r1", 0) == 0) sent = requests[i];
        if (c.action.empty()) {
            EXPECT_EQ(requests.size(), before) << "something was sent for " << c.duration;
        } else {
            EXPECT_NE(sent.find(c.action), std::string::npos) << sent;
            EXPECT_NE(sent.find(R"("duration_seconds":)" + c.duration.dump()), std::string::npos) << sent;
        }
    }
}

TEST_F(BodiesTest, ClearSiloRequestsDeniesOnlyThatSilosPendingRequests) {
    auto pending = [](const char* request_id, const char* silo) {
        return json{{"request_id", request_id},
                    {"request", {{"workspace_id", silo}, {"destination", "example.org"}, {"port", 443}, {"protocol", "tcp"}}},
                    {"status", "pending"},
                    {"created_at", "2026-01-01T00:00:00Z"},
                    {"expires_at", nullptr}};
    };
    policy.set_pending_json(json::array({pending("r1", "alpha"), pending("r2", "beta"), pending("r3", "alpha")}).dump());
    auto denied = [&] {
        std::vector<std::string> out;
        for (const auto& r : policy.raw_requests())
            if (r.rfind("POST /requests/", 0) == 0) {
                EXPECT_NE(r.find(R"("action":"deny")"), std::string::npos) << r;
                out.push_back(r.substr(15, 2));
            }
        return out;
    };
    EXPECT_EQ(err("clear_silo_requests", R"({"id":"Alpha"})"), kSiloIdText);
    EXPECT_TRUE(denied().empty());
    EXPECT_EQ(ok("clear_silo_requests", R"({"id":"alpha"})"), nullptr);
    EXPECT_EQ(denied(), (std::vector<std::string>{"r1", "r3"}));
    auto left = ok("list_network_requests");
    ASSERT_EQ(left.size(), 1u) << left.dump();
    EXPECT_EQ(left[0]["request_id"], "r2");
}

TEST_F(BodiesTest, ListSilosDeniesOrphanRequestsAndAnswersEvenWhenThatFails) {
    create("alpha");
    auto pending = [](const char* request_id, const char* silo) {
        return json{{"request_id", request_id},
                    {"request", {{"workspace_id", silo}, {"destination", "example.org"}, {"port", 443}, {"protocol", "tcp"}}},
                    {"status", "pending"},
                    {"created_at", "2026-01-01T00:00:00Z"}};
    };
    policy.set_pending_json(json::array({pending("r1", "alpha"), pending("r2", "ghost")}).dump());
    EXPECT_EQ(ok("list_silos").size(), 1u);
    auto left = ok("list_network_requests");
    ASSERT_EQ(left.size(), 1u) << left.dump();
    EXPECT_EQ(left[0]["request_id"], "r1");
    // Without a stored token the clean-up cannot ask the policy service; the listing still answers.
    fs::remove(token_file());
    auto silos = ok("list_silos");
    ASSERT_EQ(silos.size(), 1u);
    EXPECT_EQ(silos[0]["id"], "alpha");
}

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

TEST_F(BodiesTest, NetworkListingsPassTheServiceRecordsThrough) {
    policy.set_pending_json(
        R"([{"request_id":"r1","request":{"workspace_id":"alpha","destination":"example.org","port":443,"protocol":"tcp"},)"
        R"("status":"pending","created_at":"2026-01-01T00:00:00Z","expires_at":null}])");
    auto pending = ok("list_network_requests");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["request_id"], "r1");
    EXPECT_EQ(pending[0]["request"]["port"], 443);
    EXPECT_EQ(ok("list_network_audit"), json::array());
}

TEST_F(BodiesTest, SecretsGoThroughTheRuntime) {
    create("delta");
    EXPECT_EQ(ok("replace_silo_secret", R"({"id":"delta","name":"TOKEN","value":"v"})"), nullptr);
    EXPECT_EQ(ok("list_silos")[0]["secret_names"], json::array({"TOKEN"}));
    EXPECT_EQ(ok("clear_silo_secret", R"({"id":"delta","name":"TOKEN"})"), nullptr);
    EXPECT_EQ(ok("list_silos")[0]["secret_names"], json::array());
    EXPECT_EQ(err("clear_silo_secret", R"({"id":"delta","name":"token"})"),
              "invalid input: configuration name must be an upper-case identifier");

    const auto at_limit = json{{"id", "delta"}, {"name", "BIG"}, {"value", std::string(8192, 'x')}}.dump();
    EXPECT_EQ(ok("replace_silo_secret", at_limit), nullptr);
    // Refused before anything else, even with an unusable silo id and a malformed target.
    env["QUARNVALE_REMOTE_RUNTIMES_FILE"] = (root / "store.json").string();
    std::ofstream(root / "store.json") << R"({"active":"nowhere"})";
    EXPECT_EQ(err("replace_silo_secret", json{{"id", "BAD"}, {"name", "BIG"}, {"value", std::string(8193, 'x')}}.dump()),
              "A secret value is too long.");
    EXPECT_EQ(err("list_silos"), "invalid input: the active runtime target is malformed (expected \"local\" or \"remote:<id>\")");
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
    std::string lines;
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(log);
        lines.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (std::count(lines.begin(), lines.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
