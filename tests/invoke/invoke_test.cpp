// Black-box tests of the command layer: the harness program against fake peers on loopback.
#include "fixture.hpp"

namespace qv::invoke_testing {
namespace {

TEST_F(InvokeTest, PrintsOneLineAndTheExitCode) {
    auto unknown = invoke({"List_silos"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.lines, std::vector<std::string>{"err Command List_silos not found"});

    auto bad = invoke({"start_silo", "{}"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.first(), "err invalid args `id` for command `start_silo`: command start_silo missing required key id");

    auto ok = invoke({"list_runtimes"});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.lines, std::vector<std::string>{"ok []"});

    auto waited = invoke({"--wait", "list_runtimes"});
    EXPECT_EQ(waited.exit_code, 0);
    EXPECT_EQ(waited.lines, (std::vector<std::string>{"ok []", "[]"}));

    EXPECT_EQ(invoke({}).exit_code, 2);
}

TEST_F(InvokeTest, StdinAnswersEachLineInOrderBeforeReadingTheNext) {
    InvokeSession session(env);
    EXPECT_EQ(session.ask("list_runtimes"), "ok []");
    EXPECT_EQ(session.ask("List_silos {}"), "err Command List_silos not found");
    // Blank lines are skipped; blanks around the command and its arguments do not count.
    EXPECT_EQ(session.ask("\n  save_operator_token   {\"token\":\"tok-2\"}\r"), "ok null");
    // The command has had its effect before the next line goes in.
    EXPECT_EQ(read(token_file()), "tok-2");
    EXPECT_EQ(session.ask("start_silo"),
              "err invalid args `id` for command `start_silo`: command start_silo missing required key id");
    EXPECT_EQ(session.finish(), 0);

    EXPECT_EQ(invoke({"--stdin", "list_runtimes"}).exit_code, 2);
}

TEST_F(InvokeTest, SaveOperatorTokenStoresItTrimmedOrRefuses) {
    const struct {
        std::string token;
        std::string line;
        std::optional<std::string> stored;
    } cases[] = {
        {"  tok-1 \t", "ok null", "tok-1"},
        {"   ", "err could not store the operator token: the operator token is empty", std::nullopt},
        {std::string(2049, 'a'), "err could not store the operator token: the operator token is too long", std::nullopt},
        {std::string(2048, 'b'), "ok null", std::string(2048, 'b')},
        {"a\nb", "err could not store the operator token: the operator token contains invalid characters", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(token_file());
        auto run = invoke({"save_operator_token", nlohmann::json({{"token", c.token}}).dump()});
        EXPECT_EQ(run.first(), c.line) << c.token.substr(0, 20);
        EXPECT_EQ(fs::exists(token_file()), c.stored.has_value());
        if (c.stored) {
            EXPECT_EQ(read(token_file()), *c.stored);
        }
    }
}

TEST_F(InvokeTest, SaveOperatorTokenHonoursTheTokenFileOverride) {
    env["QUARNVALE_OPERATOR_TOKEN_FILE"] = (root / "elsewhere" / "tok").string();
    EXPECT_EQ(invoke({"save_operator_token", R"({"token":"x1"})"}).first(), "ok null");
    EXPECT_EQ(read(root / "elsewhere" / "tok"), "x1");
    EXPECT_FALSE(fs::exists(token_file()));
}

// Two processes save a long and a short token over and over while this one reads the file without
// pause: every save answers ok, and every read finds one of the two tokens whole, never a mix or an
// empty file; afterwards nothing but the token and its lock lies in the folder.
TEST_F(InvokeTest, TwoProcessesSavingTheTokenAtOnceNeverMixTheirTokens) {
    constexpr int kSaves = 300;
    const std::string tokens[] = {std::string(2000, 'A'), std::string(10, 'B')};
    InvokeSession sessions[] = {InvokeSession(env), InvokeSession(env)};
    // The first save of each, so that the file is there before the reads begin.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(sessions[i].ask("save_operator_token " + nlohmann::json({{"token", tokens[i]}}).dump()), "ok null");
    std::atomic<int> running{2};
    std::string answers[2];
    std::vector<std::thread> savers;
    for (int i = 0; i < 2; ++i) {
        savers.emplace_back([&, i] {
            const std::string line = "save_operator_token " + nlohmann::json({{"token", tokens[i]}}).dump();
            for (int n = 0; n < kSaves; ++n) {
                const auto answer = sessions[i].ask(line);
                if (!answer) break;
                if (*answer != "ok null" && answers[i].empty()) answers[i] = *answer;
            }
            --running;
        });
    }
    int reads = 0, mixed = 0;
    std::string first_mixed;
    while (running > 0) {
        const std::string seen = read(token_file());
        ++reads;
        if (seen != tokens[0] && seen != tokens[1] && mixed++ == 0) first_mixed = seen.substr(0, 40);
    }
    for (auto& t : savers) t.join();
    EXPECT_EQ(answers[0], "");
    EXPECT_EQ(answers[1], "");
    EXPECT_EQ(mixed, 0) << "of " << reads << " reads; the first began \"" << first_mixed << "\"";
    for (auto& s : sessions) EXPECT_EQ(s.finish(), 0);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(token_file().parent_path()))
        if (e.path().filename() != "operator-token" && e.path().filename() != "operator-token.lock")
            beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{});
}

TEST_F(InvokeTest, DiagnosticsProbesTheBridgeBeforeThePolicyService) {
    env["OS"] = "Windows_NT";
    env["QUARNVALE_FORCE_BUILDID"] = "unknown";
    {
        Listener policy;
        env["QUARNVALE_POLICY_ADDRESS"] = policy.address();
        auto run = invoke({"diagnostics"});
        ASSERT_EQ(run.exit_code, 0) << run.first();
        auto d = nlohmann::json::parse(run.first().substr(3));
        EXPECT_EQ(d["osName"], "windows");
        EXPECT_EQ(d["osVersion"], "Windows_NT");
        EXPECT_EQ(d["appVersion"], "1.3.5");
        EXPECT_EQ(d["runtimeSupported"], true);
        EXPECT_EQ(d["localRuntimeAvailable"], false);
        EXPECT_EQ(d["installationStatus"], "ok");
        EXPECT_EQ(policy.accepted(), 0) << "the policy service was contacted although the bridge was down";
    }
    Listener bridge, policy;
    env["QUARNVALE_WORKSPACE_ADDRESS"] = bridge.address();
    env["QUARNVALE_POLICY_ADDRESS"] = policy.address();
    auto both = nlohmann::json::parse(invoke({"diagnostics"}).first().substr(3));
    EXPECT_EQ(both["localRuntimeAvailable"], true);
    env["QUARNVALE_POLICY_ADDRESS"] = closed_address();
    auto bridge_only = nlohmann::json::parse(invoke({"diagnostics"}).first().substr(3));
    EXPECT_EQ(bridge_only["localRuntimeAvailable"], false);
    env["QUARNVALE_FORCE_BUILDID"] = std::nullopt;
    env.erase("OS");
    env["OS"] = std::nullopt;
    auto plain = nlohmann::json::parse(invoke({"diagnostics"}).first().substr(3));
    EXPECT_EQ(plain["osVersion"], "unknown");
    EXPECT_EQ(plain["installationStatus"], "missing");  // no build-id file beside the harness
}

TEST_F(InvokeTest, RedTeamCommandsAnswerTheBridgeFailure) {
    const std::string down = "err service unavailable: workspace bridge is unavailable (is the WSL2 Quarnvale runtime running?)";
    EXPECT_EQ(invoke({"red_team_run"}).first(), down);
    EXPECT_EQ(invoke({"red_team_status"}).first(), down);
}

TEST_F(InvokeTest, SetupStatusWithoutWsl) {
    EXPECT_EQ(invoke({"setup_status"}).first(), R"(ok {"state":"notInstalled","enginePresent":false})");
    auto token = invoke({"setup_fetch_token"});
    EXPECT_EQ(token.exit_code, 1);
    EXPECT_EQ(token.first().rfind("err runtime setup: ", 0), 0u) << token.first();
}

TEST_F(InvokeTest, SetupStatusFollowsTheDistroAndTheSetupRecord) {
    fake_wsl(listing("Running"));
    EXPECT_EQ(invoke({"setup_status"}).first(),
              R"(ok {"state":{"failed":"a WSL distro named quarnvale-ubuntu is registered but has no Quarnvale setup record )"
              R"((partial install). Uninstall the Quarnvale runtime and retry."},"enginePresent":true})");
    fake_wsl(listing("Stopped"));
    EXPECT_NE(invoke({"setup_status"}).first().find(R"("failed")"), std::string::npos);
    fake_wsl(R"({"rules":[{"args":["--list","--verbose"],"responses":[{"stdout":"  NAME STATE VERSION\n* other Running 2\n","exit":0}]}]})");
    EXPECT_EQ(invoke({"setup_status"}).first(), R"(ok {"state":"notInstalled","enginePresent":true})");

    fs::create_directories(root / "programdata" / "quarnvale");
    std::ofstream(root / "programdata" / "quarnvale" / "setup.json")
        << R"({"bundleVersion":"2026.1","distro":"quarnvale-ubuntu","repoCommit":"abc","provisionedAt":"2026-01-01T00:00:00Z"})";
    fake_wsl(listing("Running"));
    EXPECT_EQ(invoke({"setup_status"}).first(),
              R"(ok {"state":{"installed":{"bundleVersion":"2026.1","distro":"quarnvale-ubuntu"}},"enginePresent":true})");
}

nlohmann::json stored_runtime(const std::string& id, const std::string& name) {
    return nlohmann::json{{"id", id},          {"address", "gw.example:7443"}, {"name", name},
                          {"fingerprint", "ab"}, {"ca_pem", "ca"},             {"device_cert_pem", "c"},
                          {"device_key_pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}, {"created", "2026-01-02T03:04:05Z"}};
}

// Two paired runtimes, the second one active; answers the store's path.
fs::path write_two_runtime_store(const fs::path& root) {
    const fs::path store = root / "appdata" / "com.torvelin42.quarnvale" / "remote-runtimes.json";
    fs::create_directories(store.parent_path());
    nlohmann::json shape{{"active", "remote:0b0b0b0b0b0b"},
                         {"runtimes", {stored_runtime("0a0a0a0a0a0a", "one"), stored_runtime("0b0b0b0b0b0b", "two")}}};
    std::ofstream(store) << shape.dump();
    return store;
}

TEST_F(InvokeTest, ListRuntimesMarksTheActiveOne) {
    const fs::path store = write_two_runtime_store(root);
    auto run = invoke({"list_runtimes"});
    ASSERT_EQ(run.exit_code, 0) << run.first();
    auto list = nlohmann::json::parse(run.first().substr(3));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "0a0a0a0a0a0a");
    EXPECT_EQ(list[0]["active"], false);
    EXPECT_EQ(list[1]["active"], true);
    EXPECT_EQ(list[1]["paired_at"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(run.first().substr(3, 8), R"([{"id":")");

    std::ofstream(store, std::ios::trunc) << "{not json";
    EXPECT_EQ(invoke({"list_runtimes"}).first(), "err invalid service response: the paired-runtime store is corrupt");
}

TEST_F(InvokeTest, PairTestLooksTheRuntimeUpBeforeAnythingElse) {
    const fs::path store = write_two_runtime_store(root);
    const struct {
        const char* id;
        const char* line;
    } cases[] = {
        {"", "err invalid input: runtime id must be a short lowercase hex token"},
        {"0a0a-0a0a", "err invalid input: runtime id must be a short lowercase hex token"},
        {"0c0c0c0c0c0c", "err silo no paired runtime with id 0c0c0c0c0c0c does not exist"},
        // A stored runtime gets as far as its adapter, which its made-up identity cannot build.
        {"0a0a0a0a0a0a", "err invalid service response: the device identity is invalid: certificate or key material "
                         "is invalid: no CERTIFICATE block in PEM input"},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke({"pair_test", nlohmann::json{{"id", c.id}}.dump()}).first(), c.line) << c.id;
    std::ofstream(store, std::ios::trunc) << "{not json";
    EXPECT_EQ(invoke({"pair_test", R"({"id":"0a0a0a0a0a0a"})"}).first(),
              "err invalid service response: the paired-runtime store is corrupt");
}

}  // namespace
}  // namespace qv::invoke_testing
