// The active-runtime commands end to end through the harness, each case run twice: against the
// local fake services, and against a paired remote runtime (the fake gateway) as the active target
// while the local service addresses lead nowhere.
#include "fixture.hpp"

#include "fake_bridge.hpp"
#include "eventually.hpp"
#include "fake_policy.hpp"
#include "gateway_peer.hpp"
#include "paired_gateway.hpp"
#include "platform/webview/origin.hpp"
#include "support.hpp"

namespace qv::invoke_testing {
namespace {

using nlohmann::json;

// What a case needs to see of the runtime behind the commands.
class Runtime {
public:
    virtual ~Runtime() = default;
    // PendingRequest records for the policy service to hold.
    virtual void set_pending(const json& list) = 0;
    // Every decision sent so far, in order: {"request_id","action","duration_seconds"}.
    virtual std::vector<json> decisions() const = 0;
    // silo -> "allow" | "pending", and silo -> list of destinations.
    virtual json defaults() const = 0;
    virtual json allowlists() const = 0;
    // How many requests have reached the runtime's services so far.
    virtual std::size_t requests() const = 0;
    // Makes every later policy request fail, so that the orphan clean-up cannot run.
    virtual void break_policy() = 0;
};

// The local side: two fake services whose addresses go into the environment of the commands. It
// must therefore exist before the first command is run, and as long as the commands need the
// services.
class LocalRuntime final : public Runtime {
public:
    LocalRuntime(Env& env, const fs::path& token_file) {
        env["QUARNVALE_WORKSPACE_ADDRESS"] = bridge_.address();
        env["QUARNVALE_POLICY_ADDRESS"] = policy_.address();
        // The fake expects the same token that is written to the file below, where the commands
        // look for it.
        policy_.set_expected_operator_token("tok-1");
        fs::create_directories(token_file.parent_path());
        std::ofstream(token_file, std::ios::trunc) << "tok-1";
        token_file_ = token_file;
    }
    void set_pending(const json& list) override { policy_.set_pending_json(list.dump()); }
    // Rebuilds the decisions from the raw HTTP requests the fake has kept, so it shows what was
    // sent and not what the fake made of it.
    std::vector<json> decisions() const override {
        std::vector<json> out;
        for (const auto& raw : policy_.raw_requests()) {
            if (raw.rfind("POST /requests/", 0) != 0) continue;
            // "POST /requests/" has 15 characters, so the id starts at 15 and runs to the next
            // space. In "POST /requests/r1 HTTP/1.1" that space is at 17, which gives "r1".
            const auto id_end = raw.find(' ', 15);
            // The body starts after the blank line; 4 is the length of its two line ends.
            json body = json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
            out.push_back({{"request_id", raw.substr(15, id_end - 15)},
                           {"action", body["action"]},
                           {"duration_seconds", body["duration_seconds"]}});
        }
        return out;
    }
    json defaults() const override {
        json out = json::object();
        // The fake holds each decision as JSON text. It is parsed so that it compares equal to
        // what the remote side returns.
        for (const auto& [silo, decision] : policy_.defaults()) out[silo] = json::parse(decision);
        return out;
    }
    json allowlists() const override {
        json out = json::object();
        for (const auto& [silo, list] : policy_.allowlists()) out[silo] = json::parse(list);
        return out;
    }
    std::size_t requests() const override {
        // Connections for one service and requests for the other, so the sum is good for telling
        // "none" from "some", not for an exact count.
        return static_cast<std::size_t>(bridge_.connections()) + policy_.raw_requests().size();
    }
    // Takes the operator token away, so later commands have none to show to the policy service.
    // The workspace service is untouched and still lists silos.
    void break_policy() override { fs::remove(token_file_); }

private:
    peers::FakeBridge bridge_;
    peers::FakePolicy policy_;
    fs::path token_file_;
};

// The remote side: a fake gateway, paired in the constructor and written to the store as the
// active target. The environment stays as the fixture made it, so a command that wrongly turned to
// the local services would find nothing there.
class RemoteRuntime final : public Runtime {
public:
    explicit RemoteRuntime(const fs::path& appdata) {
        const auto paired = remote::testing::pair_with(gateway_);
        const fs::path store = appdata / "com.torvelin42.quarnvale" / "remote-runtimes.json";
        fs::create_directories(store.parent_path());
        // The active target is written as "remote:" and the id of the pairing, the form the
        // commands expect.
        std::ofstream(store, std::ios::trunc) << remote::testing::store_json({paired}, "remote:" + paired.id);
        // Pairing itself sends requests. They are cleared here, so that requests() counts from the
        // first command on.
        gateway_.reset();
    }
    void set_pending(const json& list) override {
        // The world is one document, so it is read, changed in one place and written back; silos
        // made before the call stay in it.
        json w = json::parse(gateway_.world());
        w["pending"] = list;
        gateway_.set_world(w.dump());
    }
    std::vector<json> decisions() const override {
        std::vector<json> out;
        // All policy calls pass through one gateway route, with the real method, path and body
        // inside the envelope. They are told apart by those and not by the URL.
        for (const auto& body : remote::testing::bodies(remote::testing::requests_since(gateway_), "/v1/policy")) {
            const json hop = json::parse(body);
            const std::string path = hop["path"];
            if (hop["method"] != "POST" || path.rfind("/requests/", 0) != 0) continue;
            // "/requests/" has 10 characters, so "/requests/r1" gives "r1". Reads and other policy
            // calls were left out just above.
            out.push_back({{"request_id", path.substr(10)},
                           {"action", hop["body"]["action"]},
                           {"duration_seconds", hop["body"]["duration_seconds"]}});
        }
        return out;
    }
    json defaults() const override { return json::parse(gateway_.world())["defaults"]; }
    json allowlists() const override { return json::parse(gateway_.world())["allowlists"]; }
    std::size_t requests() const override { return json::parse(gateway_.requests()).size(); }
    // The fault is bound to the policy route, so the gateway's other routes go on answering and
    // silos can still be listed.
    void break_policy() override { gateway_.set_fault(R"({"name":"status","status":500,"route":"/v1/policy"})"); }

private:
    peers::GatewayPeer gateway_;
};

enum class Side { Local, Remote };

// Runs each TEST_P against both sides. A test speaks to the runtime through the Runtime interface
// alone, so the same expectations hold for both and a difference between them shows up as a
// failure.
class ActiveRuntime : public InvokeTest, public ::testing::WithParamInterface<Side> {
protected:
    void SetUp() override {
        // The base goes first: the lines below use its environment and folders.
        InvokeTest::SetUp();
        // No store is written on this side, which leaves the local runtime as the active one.
        if (GetParam() == Side::Local) runtime_ = std::make_unique<LocalRuntime>(env, token_file());
        else runtime_ = std::make_unique<RemoteRuntime>(root / "appdata");
    }
    Runtime& runtime() { return *runtime_; }

    // Runs the command, waits for its jobs and returns them.
    json jobs_of(const std::string& command, const json& args) {
        auto run = invoke({"--wait", command, args.dump()});
        EXPECT_EQ(run.exit_code, 0) << run.first();
        // With --wait the answer is the first line and the array of jobs the second. If the second
        // is missing, an empty array comes back and the caller's own checks fail, instead of a
        // read past the end.
        if (run.lines.size() != 2) return json::array();
        return json::parse(run.lines[1]);
    }
    // A full set of arguments, of which a test varies the id and the destinations. An empty id
    // leaves the choice of a name to the runtime.
    static json create_args(const std::string& id, json destinations = json::array()) {
        return {{"id", id}, {"egressPolicy", "deny"}, {"imageId", "pi"}, {"variables", json::object()},
                {"secrets", json::object()}, {"allowedDestinations", destinations}};
    }

private:
    std::unique_ptr<Runtime> runtime_;
};

// Shared by the life-cycle commands and clear_silo_requests, which must refuse a bad id in the
// same words.
const char* kSiloIdText =
    "invalid input: silo ID must start with a lowercase letter or digit and contain only lowercase letters, digits, and "
    "hyphens (max 64)";

// A record in the policy service's own shape. The silo stands under workspace_id, which is what
// the clean-up and clear_silo_requests go by when they pick requests.
json pending(const char* request_id, const char* silo) {
    return {{"request_id", request_id},
            {"request", {{"workspace_id", silo}, {"destination", "example.org"}, {"port", 443}, {"protocol", "tcp"}}},
            {"status", "pending"},
            {"created_at", "2026-01-01T00:00:00Z"},
            {"expires_at", nullptr}};
}

TEST_P(ActiveRuntime, StartSiloAnswersAJobIdAndTheJobSucceeds) {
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
    // dump() keeps the quotes, and so does the answer once its leading "ok " of three characters
    // is cut, so both sides read "job-1" with quotes.
    EXPECT_EQ(jobs[0]["id"].dump(), run.lines[0].substr(3));

    auto silos = ok("list_silos");
    ASSERT_EQ(silos.size(), 1u);
    EXPECT_EQ(silos[0]["id"], "alpha");
    EXPECT_EQ(silos[0]["status"], "running");
}

TEST_P(ActiveRuntime, LifeCycleJobsRecordTheirOutcome) {
    create("beta");
    const struct {
        const char* command;
        const char* kind;
        const char* summary;
    } cases[] = {
        {"stop_silo", "siloStop", "silo beta stopped"},       {"restart_silo", "siloRestart", "silo beta restarted"},
        {"recover_silo", "siloRecover", "silo beta recovered"}, {"destroy_silo", "siloDestroy", "silo beta destroyed"},
    };
    // The cases run in the order given, all on the same silo, so the destroy has to be the last.
    for (const auto& c : cases) {
        auto jobs = jobs_of(c.command, {{"id", "beta"}});
        ASSERT_EQ(jobs.size(), 1u) << c.command;
        EXPECT_EQ(jobs[0]["kind"], c.kind);
        EXPECT_EQ(jobs[0]["state"], "succeeded") << jobs.dump();
        EXPECT_EQ(jobs[0]["summary"], c.summary);
    }
    // The silo is gone, which also sets up the failing start below.
    EXPECT_EQ(ok("list_silos"), json::array());
    // A failed operation is the job's, not the command's: the command still answers a job id.
    auto run = invoke({"--wait", "start_silo", R"({"id":"beta"})"});
    EXPECT_EQ(run.exit_code, 0);
    // at() throws if the second line is missing, where plain indexing would read past the end.
    auto jobs = json::parse(run.lines.at(1));
    EXPECT_EQ(jobs[0]["state"], "failed");
    EXPECT_EQ(jobs[0]["error"], "service rejected request: workspace not found");
}

TEST_P(ActiveRuntime, LifeCycleIdsAreCheckedBeforeAnyJob) {
    for (const std::string command : {"start_silo", "stop_silo", "restart_silo", "recover_silo", "destroy_silo"}) {
        // One id for each rule: empty, an upper-case letter, a leading hyphen, and one character
        // over the limit of 64.
        for (const std::string& id : std::vector<std::string>{"", "Alpha", "-a", std::string(65, 'a')}) {
            auto run = invoke({"--wait", command, json{{"id", id}}.dump()});
            EXPECT_EQ(run.first(), std::string("err ") + kSiloIdText) << command << " " << id;
            EXPECT_EQ(run.lines.at(1), "[]") << "a job was queued for " << command << " " << id;
        }
    }
    // Twenty refused commands, five by four, and none reached the services.
    EXPECT_EQ(runtime().requests(), 0u);
    // The counterpart: 64 characters pass the check and the command goes to the runtime. No such
    // silo exists, but that would be the job's failure, so the exit code is still 0.
    auto run = invoke({"--wait", "stop_silo", json{{"id", std::string(64, 'a')}}.dump()});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_GT(runtime().requests(), 0u);
}

TEST_P(ActiveRuntime, CreateSiloChecksComeFirstAndQueueNothing) {
    // Takes the parts that the checks look at; the rest is fixed and valid, so that a refusal
    // comes from the part under test.
    auto args = [](json vars, json secrets, std::string image = "pi", std::string id = "s1") {
        return json{{"id", id},         {"egressPolicy", "deny"}, {"imageId", image},
                    {"variables", vars}, {"secrets", secrets},     {"allowedDestinations", json::array()}}
            .dump();
    };
    json ten = json::object(), seven = json::object();
    // Ten variables and seven secrets, 17 values together, which is more than a silo may have.
    for (int i = 0; i < 10; ++i) ten[std::string("V").append(std::to_string(i))] = "v";
    for (int i = 0; i < 7; ++i) seven[std::string("S").append(std::to_string(i))] = "s";
    auto many = invoke({"--wait", "create_silo", args(ten, seven)});
    EXPECT_EQ(many.first(), "err Too many configuration values.");
    EXPECT_EQ(many.lines.at(1), "[]");
    // Image and silo id are both unusable, and the answer speaks of the image, so that check comes
    // before the one of the id.
    auto both_bad = invoke({"--wait", "create_silo", args(json::object(), json::object(), "Pi", "Bad")});
    EXPECT_EQ(both_bad.first(), "err invalid input: image ID must be a lowercase catalog identifier");
    EXPECT_EQ(both_bad.lines.at(1), "[]");
    EXPECT_EQ(runtime().requests(), 0u);
}

TEST_P(ActiveRuntime, CreateSiloSetsTheDefaultDecisionAndAllowList) {
    auto run = invoke({"--wait", "create_silo",
                       json{{"id", "gamma"}, {"egressPolicy", "deny"}, {"imageId", "pi"}, {"variables", {{"A", "1"}}},
                            {"secrets", {{"K", "s"}}}, {"allowedDestinations", {"example.org:443"}}}
                           .dump()});
    ASSERT_EQ(run.exit_code, 0) << run.first();
    auto jobs = json::parse(run.lines.at(1));
    EXPECT_EQ(jobs[0]["kind"], "siloCreate");
    EXPECT_EQ(jobs[0]["state"], "succeeded") << jobs.dump();
    EXPECT_EQ(jobs[0]["summary"], "silo gamma created");
    // The egress policy "deny" reaches the policy service as "pending": an unknown destination is
    // held for a decision and not refused outright.
    EXPECT_EQ(runtime().defaults(), (json{{"gamma", "pending"}}));
    EXPECT_EQ(runtime().allowlists(), (json{{"gamma", {"example.org:443"}}}));
    auto silos = ok("list_silos");
    ASSERT_EQ(silos.size(), 1u);
    // The listing gives the name of a secret; the value "s" is not part of this field.
    EXPECT_EQ(silos[0]["secret_names"], json::array({"K"}));
}

TEST_P(ActiveRuntime, ACreateWithoutAnIdNamesTheSiloTheRuntimeChose) {
    auto jobs = jobs_of("create_silo", create_args(""));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["state"], "succeeded") << jobs.dump();
    // The subject is what the command was given, here nothing. Just the summary and the policy
    // entries carry the id that the runtime chose.
    EXPECT_EQ(jobs[0]["subject"], "");
    EXPECT_EQ(jobs[0]["summary"], "silo silo-1 created");
    // The default decision needs the chosen id, so it can be set only after the runtime has
    // answered the create.
    EXPECT_EQ(runtime().defaults(), (json{{"silo-1", "pending"}}));
}

TEST_P(ActiveRuntime, DestroySiloClearsItsPolicyAndDeniesItsRequests) {
    // Creates the silo with a default decision and an allow-list, so that there is something for
    // the destroy to clear.
    ASSERT_EQ(jobs_of("create_silo", create_args("beta", {"example.org:443"}))[0]["state"], "succeeded");
    // r2 belongs to another silo and must stay undecided.
    runtime().set_pending(json::array({pending("r1", "beta"), pending("r2", "other")}));
    auto jobs = jobs_of("destroy_silo", {{"id", "beta"}});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["state"], "succeeded") << jobs.dump();
    EXPECT_EQ(runtime().defaults(), json::object());
    EXPECT_EQ(runtime().allowlists(), json::object());
    const auto sent = runtime().decisions();
    ASSERT_EQ(sent.size(), 1u);
    // A denial has no duration, but the field is sent all the same, as 0.
    EXPECT_EQ(sent[0], (json{{"request_id", "r1"}, {"action", "deny"}, {"duration_seconds", 0}}));
}

// The duration selects the action: 0 allows once, 1 to 600 seconds allow for that time. 601 is
// well formed but refused by the range check, while -1 fails earlier, when the arguments are read
// as an unsigned number.
TEST_P(ActiveRuntime, ApproveRequestTurnsTheDurationIntoTheDecision) {
    runtime().set_pending(json::array({pending("r1", "alpha"), pending("r2", "alpha"), pending("r3", "alpha")}));
    const struct {
        const char* request;
        json duration;
        std::string answer;
        std::string action;  // what reached the service, empty when nothing was sent
    } cases[] = {
        {"r1", 0, "ok null", "allow_once"},
        {"r2", 600, "ok null", "allow_for"},
        {"r3", 601, "err invalid input: approval duration must be between 1 and 600 seconds", ""},
        {"r3", -1, "err invalid args `durationSeconds` for command `approve_request`: invalid value: integer `-1`, expected u32", ""},
    };
    for (const auto& c : cases) {
        // decisions() grows over the whole test, so a case is measured against the count before
        // it.
        const auto before = runtime().decisions().size();
        auto run = invoke({"approve_request", json{{"requestId", c.request}, {"durationSeconds", c.duration}}.dump()});
        EXPECT_EQ(run.first(), c.answer) << c.duration;
        const auto sent = runtime().decisions();
        if (c.action.empty()) {
            // A refused duration must not reach the service, which would otherwise hold a decision
            // that the user was told had failed.
            EXPECT_EQ(sent.size(), before) << "something was sent for " << c.duration;
        } else {
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back(), (json{{"request_id", c.request}, {"action", c.action}, {"duration_seconds", c.duration}}));
        }
    }
    // r3 is still undecided, as both attempts on it were refused. The extra key "other" is
    // ignored.
    EXPECT_EQ(ok("approve_request_permanent", R"({"requestId":"r3","other":1})"), nullptr);
    EXPECT_EQ(runtime().decisions().back(), (json{{"request_id", "r3"}, {"action", "allow_permanent"}, {"duration_seconds", 0}}));
    // The underscore makes the id unusable. Ids become part of a request path, as decisions()
    // shows for both sides.
    EXPECT_EQ(err("deny_request", R"({"requestId":"r_1"})"), "invalid input: approval request ID must be a short alphanumeric token");
}

TEST_P(ActiveRuntime, ClearSiloRequestsDeniesOnlyThatSilosPendingRequests) {
    runtime().set_pending(json::array({pending("r1", "alpha"), pending("r2", "beta"), pending("r3", "alpha")}));
    // Collects the ids decided so far and checks on the way that each decision is a denial, so a
    // stray approval fails wherever this is called.
    auto denied = [&] {
        std::vector<std::string> out;
        for (const auto& d : runtime().decisions()) {
            EXPECT_EQ(d["action"], "deny") << d.dump();
            out.push_back(d["request_id"]);
        }
        return out;
    };
    EXPECT_EQ(err("clear_silo_requests", R"({"id":"Alpha"})"), kSiloIdText);
    // The bad id was refused before anything was sent.
    EXPECT_TRUE(denied().empty());
    EXPECT_EQ(ok("clear_silo_requests", R"({"id":"alpha"})"), nullptr);
    // Both requests of the silo, in the order in which they were pending.
    EXPECT_EQ(denied(), (std::vector<std::string>{"r1", "r3"}));
    auto left = ok("list_network_requests");
    ASSERT_EQ(left.size(), 1u) << left.dump();
    EXPECT_EQ(left[0]["request_id"], "r2");
}

TEST_P(ActiveRuntime, ListSilosDeniesOrphanRequestsAndAnswersEvenWhenThatFails) {
    create("alpha");
    runtime().set_pending(json::array({pending("r1", "alpha"), pending("r2", "ghost")}));
    // The listing has a side effect: r2 names a silo that does not exist, and it is denied along
    // the way. The answer itself does not mention it.
    EXPECT_EQ(ok("list_silos").size(), 1u);
    auto left = ok("list_network_requests");
    ASSERT_EQ(left.size(), 1u) << left.dump();
    EXPECT_EQ(left[0]["request_id"], "r1");
    // When the clean-up cannot ask the policy service, the listing still answers.
    runtime().break_policy();
    // A failed clean-up must not cost the user the list of silos, so the answer is the same as
    // before.
    auto silos = ok("list_silos");
    ASSERT_EQ(silos.size(), 1u);
    EXPECT_EQ(silos[0]["id"], "alpha");
}

TEST_P(ActiveRuntime, NetworkListingsPassTheServiceRecordsThrough) {
    runtime().set_pending(json::array({pending("r1", "alpha")}));
    // The record comes back with its nesting, so the port is found under "request" and not at the
    // top.
    auto listed = ok("list_network_requests");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["request_id"], "r1");
    EXPECT_EQ(listed[0]["request"]["port"], 443);
    EXPECT_EQ(ok("list_network_audit"), json::array());
    // A decision shows in the history, every silo's history unfiltered.
    EXPECT_EQ(ok("deny_request", R"({"requestId":"r1"})"), nullptr);
    // The denial moves the request from the pending list to the history, which was empty until
    // now.
    auto history = ok("list_network_audit");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["request_id"], "r1");
    EXPECT_EQ(history[0]["decision"], "deny");
}

TEST_P(ActiveRuntime, SecretsGoThroughTheRuntime) {
    create("delta");
    EXPECT_EQ(ok("replace_silo_secret", R"({"id":"delta","name":"TOKEN","value":"v"})"), nullptr);
    EXPECT_EQ(ok("list_silos")[0]["secret_names"], json::array({"TOKEN"}));
    EXPECT_EQ(ok("clear_silo_secret", R"({"id":"delta","name":"TOKEN"})"), nullptr);
    // An empty array, not a missing field, once the last secret is cleared.
    EXPECT_EQ(ok("list_silos")[0]["secret_names"], json::array());
    EXPECT_EQ(err("clear_silo_secret", R"({"id":"delta","name":"token"})"),
              "invalid input: configuration name must be an upper-case identifier");

    // 8192 characters are the most that is accepted; the next value has one more and is refused.
    const auto at_limit = json{{"id", "delta"}, {"name", "BIG"}, {"value", std::string(8192, 'x')}}.dump();
    EXPECT_EQ(ok("replace_silo_secret", at_limit), nullptr);
    // Refused before anything else, even with an unusable silo id and a malformed target.
    env["QUARNVALE_REMOTE_RUNTIMES_FILE"] = (root / "store.json").string();
    // From here on the active target cannot be read, so these lines must stay at the end: no later
    // command could reach the runtime.
    std::ofstream(root / "store.json") << R"({"active":"nowhere"})";
    // Three things are wrong at once: the id, the length and the target. The answer names the
    // length, so that check comes first.
    EXPECT_EQ(err("replace_silo_secret", json{{"id", "BAD"}, {"name", "BIG"}, {"value", std::string(8193, 'x')}}.dump()),
              "A secret value is too long.");
    // Shows that the target really is malformed, without which the check above would prove less.
    EXPECT_EQ(err("list_silos"), "invalid input: the active runtime target is malformed (expected \"local\" or \"remote:<id>\")");
}

TEST_P(ActiveRuntime, ListImagesAnswersTheCatalogue) {
    auto images = ok("list_images");
    ASSERT_EQ(images.size(), 1u) << images.dump();
    EXPECT_EQ(images[0]["id"], "demo-agent");
}

// The label becomes the end of the test's name, as in
// Runtimes/ActiveRuntime.ListImagesAnswersTheCatalogue/Local, which makes one side easy to pick
// with a filter.
INSTANTIATE_TEST_SUITE_P(Runtimes, ActiveRuntime, ::testing::Values(Side::Local, Side::Remote),
                         [](const ::testing::TestParamInfo<Side>& info) {
                             return info.param == Side::Local ? "Local" : "Remote";
                         });

// What only a paired runtime shows: local-runtime commands stay local, viewers and terminals go
// through the loopback forwarder, and an unreachable gateway fails commands and jobs alike.
class RemoteTarget : public InvokeTest {
protected:
    // The runtime is a parameter so that a test can store a changed copy. A second call replaces
    // the file, which is how a test switches the active target.
    void write_store(const StoredRuntime& runtime, const std::string& active) {
        const fs::path store = root / "appdata" / "com.torvelin42.quarnvale" / "remote-runtimes.json";
        fs::create_directories(store.parent_path());
        std::ofstream(store, std::ios::trunc) << remote::testing::store_json({runtime}, active);
    }
    std::string first(const std::string& command, const std::string& args = "{}") { return invoke({command, args}).first(); }

    peers::GatewayPeer gateway{"demo"};
    // Must stay below the gateway: members are initialised in the order of declaration, and
    // pairing needs the gateway to be up.
    StoredRuntime paired = remote::testing::pair_with(gateway);
};

TEST_F(RemoteTarget, LocalRuntimeCommandsIgnoreTheActivePairedRuntime) {
    peers::FakeBridge bridge;
    env["QUARNVALE_WORKSPACE_ADDRESS"] = bridge.address();
    write_store(paired, "remote:" + paired.id);
    // Silos follow the active runtime, so this list comes from the gateway. It proves that the
    // remote target is in force before the local commands are tried.
    const json silos = json::parse(first("list_silos").substr(3));
    std::vector<std::string> ids;
    for (const auto& s : silos) ids.push_back(s["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"orion", "lyra", "vega"}));
    EXPECT_EQ(json::parse(first("list_runtimes").substr(3))[0]["active"], true);
    // Red-team and runtime facts ask the local bridge, which holds no silos of its own.
    EXPECT_EQ(first("red_team_status").rfind("ok {", 0), 0u);
    // Just the local bridge can make this true, since its address is the one in the environment.
    EXPECT_EQ(json::parse(first("runtime_facts").substr(3))["bridgeReachable"], true);
    const auto before = json::parse(gateway.requests()).size();
    EXPECT_EQ(first("red_team_run"), "ok null");
    // The run was answered without a single further request to the gateway.
    EXPECT_EQ(json::parse(gateway.requests()).size(), before);
    // Back to the local runtime: its own (empty) list.
    write_store(paired, "local");
    // The same command now asks the local bridge, so the gateway's three silos are gone from the
    // answer.
    EXPECT_EQ(first("list_silos"), "ok []");
}

// A WebSocket client through the forwarder (ws_peer.js "lines"): prints what it receives one line
// at a time, and sends each line given to it as terminal input.
class TunnelClient {
public:
    // A "-" as protocol or origin leaves that header out of the handshake.
    TunnelClient(const std::string& url, const std::string& protocol, const std::string& origin)
        : node_({"node", std::string(QV_NODE_PEER_DIR) + "/ws_peer.js", "lines", url, protocol, origin}) {}
    // Gives a text in brackets instead of failing when nothing comes, so that the caller's
    // comparison shows what was missing.
    std::string next() { return node_.read_line(20000).value_or("<nothing within 20 s>"); }
    // Returns the next line received, whatever it is, so lines already waiting, such as the
    // opening one, must be read before this is called.
    std::string say(const std::string& line) { return node_.write_line(line) ? next() : "<could not send>"; }

private:
    channel::testing::Subprocess node_;
};

// The text of an "ok" line whose answer is a JSON string; the line itself in brackets otherwise.
std::string answered_text(const std::optional<std::string>& line) {
    // The bracketed form cannot match a URL, so port_of gives an empty string for it and the test
    // stops with the real answer in its message.
    if (!line || line->rfind("ok \"", 0) != 0) return std::string("<").append(line.value_or("no answer")).append(">");
    return json::parse(line->substr(3)).get<std::string>();
}

// The port of "<prefix><port><suffix>", written as the URL checks accept it; empty otherwise.
std::string port_of(const std::string& url, const std::string& prefix, const std::string& suffix) {
    std::smatch m;
    const std::regex form(std::regex_replace(prefix, std::regex(R"([.])"), R"(\.)") + "([1-9][0-9]{0,4})" +
                          std::regex_replace(suffix, std::regex(R"([.])"), R"(\.)"));
    // The whole URL must match, so anything after the suffix gives an empty result too.
    return std::regex_match(url, m, form) ? m[1].str() : std::string();
}

TEST_F(RemoteTarget, ViewerAndTerminalOfARemoteSiloGoThroughTheForwarder) {
    write_store(paired, "remote:" + paired.id);
    // Three silos for three outcomes: one running with the gateway's own ports, one stopped but
    // with ports assigned, and one running whose ports are 0, which counts as none.
    gateway.set_world(R"({"silos":[{"id":"orion","status":"running"},
        {"id":"halted","status":"stopped","viewer_port":6205,"terminal_port":6115},
        {"id":"bare","status":"running","viewer_port":0,"terminal_port":0}]})");
    const fs::path browser_log = root / "browser.log";
    // Stands in for the desktop's browser opener. It appends the URL to a log, so several calls
    // can be told apart by line.
    std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browser_log.string() << "'\n";
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
    env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
    // The URLs handed to the browser so far; the browser is started without being waited for.
    const auto browsed = [&](std::size_t expected) {
        std::vector<std::string> lines;
        qv::peers::eventually([&] {
            // Each poll reads the log from the start, so the lines of the last one are dropped
            // first. When time runs out the lines found so far are returned, and the caller's
            // comparison fails on them.
            lines.clear();
            std::ifstream in(browser_log);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines.size() >= expected;
        });
        return lines;
    };
    // One process for every command, so that the forwarder it starts lives on between them.
    InvokeSession session(env);

    // The port is not known in advance: the forwarder's URL is taken from the answer and its port
    // picked out for the later checks.
    const std::string ws = answered_text(session.ask(R"(terminal_ws_url {"id":"orion"})"));
    const std::string port = port_of(ws, "ws://127.0.0.1:", "/");
    ASSERT_FALSE(port.empty()) << ws;
    // The console's terminal as the web view opens it: the sub-protocol confirmed, input echoed.
    TunnelClient console(ws, "tty", webview::kOrigin);
    EXPECT_EQ(console.next(), "open tty");
    EXPECT_EQ(console.say("hello orion"), "output hello orion");

    // The next request for that terminal, and its page, name the same listener; the first
    // connection carries on beside a second one from a client that sends no Origin.
    EXPECT_EQ(answered_text(session.ask(R"(terminal_ws_url {"id":"orion"})")), ws);
    EXPECT_EQ(session.ask(R"(open_terminal {"id":"orion"})"), "ok null");
    // The page is on the same port as the socket, so the terminal has one listener for both.
    EXPECT_EQ(browsed(1), std::vector<std::string>{"http://127.0.0.1:" + port + "/"});
    TunnelClient other(ws, "tty", "-");
    EXPECT_EQ(other.next(), "open tty");
    EXPECT_EQ(other.say("second"), "output second");
    // The first connection is used again after the second has opened and spoken, which shows that
    // neither took the other's place.
    EXPECT_EQ(console.say("still here"), "output still here");

    // A stopped silo with a viewer port gets its viewer, on a listener of its own that tunnels to
    // the gateway's viewer of that silo, which greets with the silo's id.
    EXPECT_EQ(session.ask(R"(open_viewer {"id":"halted"})"), "ok null");
    // The log is cumulative: the first URL is the terminal page from before, the second is the
    // viewer.
    const auto urls = browsed(2);
    ASSERT_EQ(urls.size(), 2u);
    const std::string viewer_port = port_of(urls[1], "http://127.0.0.1:", "/vnc.html");
    ASSERT_FALSE(viewer_port.empty()) << urls[1];
    // A shared listener could not tell which of the two targets a connection is meant for.
    EXPECT_NE(viewer_port, port);
    TunnelClient viewer("ws://127.0.0.1:" + viewer_port + "/", "-", "-");
    EXPECT_EQ(viewer.next(), "open -");
    // The greeting comes unasked, so it is read with next(). The id in it shows that the tunnel
    // ends at the right silo.
    EXPECT_EQ(viewer.next(), "text viewer halted");

    // A stopped silo is refused a terminal although it was given a viewer above. For a silo that
    // does not exist, terminal_ws_url has its own text, while the two commands that open a page
    // pass on the service's refusal.
    const struct {
        const char* line;
        std::string answer;
    } refusals[] = {
        {R"(terminal_ws_url {"id":"halted"})", "err silo halted is not running"},
        {R"(open_terminal {"id":"halted"})", "err silo halted is not running"},
        {R"(terminal_ws_url {"id":"bare"})", "err silo has no manager-assigned terminal port"},
        {R"(open_terminal {"id":"bare"})", "err silo has no manager-assigned terminal port"},
        {R"(open_viewer {"id":"bare"})", "err silo has no manager-assigned viewer port"},
        {R"(terminal_ws_url {"id":"ghost"})", "err silo ghost does not exist"},
        {R"(open_terminal {"id":"ghost"})", "err service rejected request: workspace not found"},
        {R"(open_viewer {"id":"ghost"})", "err service rejected request: workspace not found"},
    };
    for (const auto& r : refusals) EXPECT_EQ(session.ask(r.line), r.answer) << r.line;
    // Ends the one process that held the forwarder. The exit code is 0 even though several of its
    // commands were refused.
    EXPECT_EQ(session.finish(), 0);
    EXPECT_EQ(browsed(2).size(), 2u) << "a refused URL is never opened";
}

TEST_F(RemoteTarget, AnUnreachableGatewayFailsCommandsAndJobs) {
    // A copy with nothing changed but the address, so the pairing itself stays valid and the
    // connection is all that can fail.
    StoredRuntime moved = paired;
    moved.address = closed_address();
    write_store(moved, "remote:" + moved.id);
    // Listings, decisions and jobs are all held to this one text, with the address in it so that
    // the user can tell which runtime is meant.
    const std::string down = "service unavailable: the remote runtime at " + moved.address + " is unreachable";
    EXPECT_EQ(first("list_silos"), "err " + down);
    EXPECT_EQ(first("list_network_requests"), "err " + down);
    EXPECT_EQ(first("deny_request", R"({"requestId":"r1"})"), "err " + down);
    // Queuing the job needs no connection, so the command still gives its two lines and the
    // failure is found in the job.
    auto run = invoke({"--wait", "start_silo", R"({"id":"orion"})"});
    ASSERT_EQ(run.lines.size(), 2u);
    auto jobs = json::parse(run.lines[1]);
    EXPECT_EQ(jobs[0]["state"], "failed");
    // The job carries the bare text; the "err " belongs to the command's answer line.
    EXPECT_EQ(jobs[0]["error"], down);
}

}  // namespace
}  // namespace qv::invoke_testing
