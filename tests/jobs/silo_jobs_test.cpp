// Active runtime resolution and the silo and uninstall job bodies, against the test peers (fake
// workspace bridge, fake policy service, scripted wsl.exe) over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/jobs/silo_jobs.hpp"
#include "adapter/runtime/bridge.hpp"
#include "fake_bridge.hpp"
#include "fake_policy.hpp"
#include "local_world.hpp"
#include "paired_gateway.hpp"
#include "scripted_services.hpp"

namespace {

using namespace std::chrono_literals;
using qv::jobs::JobKind;
using qv::jobs::JobState;
using qv::jobs::JobTable;

std::string runtime_json(const std::string& id) {
    return R"({"id":")" + id +
           R"(","address":"gw.example:7443","name":"lab","fingerprint":"00112233445566778899aabbccddeeff",)"
           R"("ca_pem":"ca","device_cert_pem":"cert",)"
           R"("device_key_pem":"-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n",)"
           R"("created":"2026-01-02T03:04:05Z"})";
}

std::uint64_t wall_nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A job table whose threads start only when the test says so, so that requests can overlap.
class HeldTable {
public:
    HeldTable()
        : table(std::make_shared<JobTable>(wall_nanos, [this](const std::string&, std::function<void()> run) {
              std::lock_guard lock(mu_);
              held_.push_back(std::move(run));
              return std::optional<std::string>();
          })) {}
    void run_all() {
        std::vector<std::function<void()>> runs;
        {
            std::lock_guard lock(mu_);
            runs.swap(held_);
        }
        for (auto& run : runs) run();
    }
    std::shared_ptr<JobTable> table;

private:
    std::mutex mu_;
    std::vector<std::function<void()>> held_;
};

qv::CreateSiloSpec spec(const std::string& id) {
    auto s = qv::CreateSiloSpec::create("demo-agent").and_then([&](qv::CreateSiloSpec v) {
        return std::move(v).with_id(id);
    });
    return std::move(*s);
}

class SiloJobs : public ::testing::Test {
protected:
    void SetUp() override { world.store_token("tok"); }

    qv::peers::FakeBridge bridge;
    qv::peers::FakePolicy policy;
    qv::test::LocalWorld world{bridge.address(), policy.address()};
    HeldTable held;
};

const char* const kBadIdentity =
    "invalid service response: the device identity is invalid: certificate or key material is invalid: no "
    "CERTIFICATE block in PEM input";

TEST_F(SiloJobs, ResolutionReadsTheStoredTargetExactly) {
    const std::string malformed =
        "invalid input: the active runtime target is malformed (expected \"local\" or \"remote:<id>\")";
    struct Case {
        const char* name;
        std::optional<std::string> store;  // absent: no file
        std::string outcome;               // "local", or the failure's text
    };
    const std::vector<Case> cases = {
        {"no store file", std::nullopt, "local"},
        {"no active entry", R"({"runtimes":[]})", "local"},
        {"local", R"({"active":"local"})", "local"},
        {"capital letter", R"({"active":"Local"})", malformed},
        {"leading space", R"({"active":" local"})", malformed},
        {"trailing space", R"({"active":"local "})", malformed},
        {"remote without colon", R"({"active":"remote"})", malformed},
        {"remote with another separator", R"({"active":"remote-abc"})", malformed},
        {"empty remote id", R"({"active":"remote:"})", "invalid input: runtime id must be a short lowercase hex token"},
        {"unpaired id", R"({"active":"remote:abc123"})", "silo no paired runtime with id abc123 does not exist"},
        {"corrupt store", R"({"active":7})",
         "service unavailable: could not resolve the active runtime: invalid service response: the paired-runtime "
         "store is corrupt"},
        {"paired runtime whose stored identity does not load",
         "{\"active\":\"remote:abc123\",\"runtimes\":[" + runtime_json("abc123") + "]}", kBadIdentity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(world.store_path());
        if (c.store) world.write_store(*c.store);
        auto target = qv::jobs::resolve_active_runtime_text();
        if (c.outcome == "local") {
            ASSERT_TRUE(target.has_value()) << target.error();
            EXPECT_TRUE(std::holds_alternative<qv::win::LocalFacade>(*target));
        } else {
            ASSERT_FALSE(target.has_value());
            EXPECT_EQ(target.error(), c.outcome);
        }
    }
    EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(SiloJobs, SiloJobsEndWithTheirSummaries) {
    qv::runtime::WorkspaceBridgeClient client(bridge.address());
    ASSERT_TRUE(qv::runtime::bridge_create_workspace(client, {"alpha", "deny", "demo-agent", {}, {}}).has_value());
    struct Case {
        JobKind kind;
        std::string summary;
    };
    const Case cases[] = {
        {JobKind::SiloStart, "silo alpha started"},   {JobKind::SiloStop, "silo alpha stopped"},
        {JobKind::SiloRestart, "silo alpha restarted"}, {JobKind::SiloRecover, "silo alpha recovered"},
        {JobKind::SiloDestroy, "silo alpha destroyed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        auto id = qv::jobs::queue_silo_job(c.kind, "alpha", held.table);
        ASSERT_TRUE(id.ok) << id.text;
        held.run_all();
        auto record = held.table->record(id.text);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, JobState::Succeeded) << record->error.value_or("");
        EXPECT_EQ(record->summary, c.summary);
        EXPECT_EQ(record->subject, "alpha");
        EXPECT_EQ(record->key, qv::jobs::silo_job_key(c.kind, "alpha"));
        EXPECT_FALSE(record->error);
        EXPECT_FALSE(record->stage);
    }
    // The destroy cleared the silo's policy state and removed it.
    EXPECT_TRUE(policy.defaults().empty());
    EXPECT_TRUE(qv::runtime::bridge_list_workspaces(client)->empty());

    auto gone = qv::jobs::queue_silo_job(JobKind::SiloStop, "alpha", held.table);
    held.run_all();
    EXPECT_EQ(held.table->record(gone.text)->error, "service rejected request: workspace not found");
}

TEST_F(SiloJobs, CreatesWithoutAnIdEachGetAJobOfTheirOwn) {
    auto first = qv::jobs::queue_silo_create_job(spec(""), {"a.example"}, held.table);
    auto second = qv::jobs::queue_silo_create_job(spec(""), {}, held.table);
    auto named = qv::jobs::queue_silo_create_job(spec("alpha"), {}, held.table);
    auto named_again = qv::jobs::queue_silo_create_job(spec("alpha"), {}, held.table);
    ASSERT_TRUE(first.ok && second.ok && named.ok && named_again.ok);
    EXPECT_NE(first.text, second.text);
    EXPECT_EQ(named.text, named_again.text);  // an id still deduplicates
    EXPECT_EQ(held.table->size(), 3u);
    held.run_all();

    qv::runtime::WorkspaceBridgeClient client(bridge.address());
    EXPECT_EQ(qv::runtime::bridge_list_workspaces(client)->size(), 3u);
    // The subject keeps the id as requested; the summary names the one the runtime chose.
    const std::pair<std::string, const char*> chosen[] = {{first.text, "silo silo-1 created"},
                                                          {second.text, "silo silo-2 created"}};
    for (const auto& [id, summary] : chosen) {
        auto record = held.table->record(id);
        EXPECT_EQ(record->state, JobState::Succeeded) << record->error.value_or("");
        EXPECT_EQ(record->subject, "");
        EXPECT_EQ(record->summary, summary);
        EXPECT_EQ(record->key, "silo-create:");
    }
    EXPECT_EQ(held.table->record(named.text)->summary, "silo alpha created");
    EXPECT_EQ(policy.allowlists().size(), 1u);
}

TEST_F(SiloJobs, AJobIsOnlyTheSameJobOnTheSameRuntime) {
    qv::peers::GatewayPeer gateway;
    const qv::StoredRuntime paired = qv::remote::testing::pair_with(gateway);
    const std::string remote = "remote:" + paired.id;
    qv::runtime::WorkspaceBridgeClient client(bridge.address());
    ASSERT_TRUE(qv::runtime::bridge_create_workspace(client, {"orion", "deny", "demo-agent", {}, {}}).has_value());
    struct Case {
        const char* name;
        std::function<qv::jobs::SpawnResult()> queue;
        std::string key, summary;
        std::string silo, remote_status;  // the silo on the remote runtime afterwards
    };
    const Case cases[] = {
        {"start", [&] { return qv::jobs::queue_silo_job(JobKind::SiloStart, "orion", held.table); }, "silo-start:orion",
         "silo orion started", "orion", "running"},
        {"create with an id", [&] { return qv::jobs::queue_silo_create_job(spec("gamma"), {}, held.table); },
         "silo-create:gamma", "silo gamma created", "gamma", "stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.reset();
        gateway.set_world(R"({"silos":[{"id":"orion"}]})");
        world.write_store(qv::remote::testing::store_json({paired}, "local"));
        auto on_local = c.queue();
        // The operator switches runtimes while the local job has not finished.
        world.write_store(qv::remote::testing::store_json({paired}, remote));
        auto on_remote = c.queue();
        auto remote_again = c.queue();
        ASSERT_TRUE(on_local.ok && on_remote.ok && remote_again.ok);
        EXPECT_NE(on_remote.text, on_local.text);
        EXPECT_EQ(remote_again.text, on_remote.text);  // the same runtime still deduplicates
        held.run_all();
        // Each ran against the runtime it was queued for; the records keep their key and subject.
        for (const auto& [id, runtime] : {std::pair{on_local.text, std::string("local")}, std::pair{on_remote.text, remote}}) {
            auto record = held.table->record(id);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, JobState::Succeeded) << runtime << ": " << record->error.value_or("");
            EXPECT_EQ(record->summary, c.summary);
            EXPECT_EQ(record->key, c.key);
            EXPECT_EQ(record->runtime, runtime);
        }
        std::string remote_status = "absent";
        const auto remote_world = nlohmann::json::parse(gateway.world());
        for (const auto& silo : remote_world["silos"])
            if (silo["id"] == c.silo) remote_status = silo["status"];
        EXPECT_EQ(remote_status, c.remote_status);
    }
    auto local_silos = qv::runtime::bridge_list_workspaces(client);
    ASSERT_TRUE(local_silos.has_value());
    std::vector<std::string> local;
    for (const auto& silo : *local_silos) local.push_back(silo.id + " " + silo.status);
    EXPECT_EQ(local, (std::vector<std::string>{"gamma stopped", "orion running"}));
}

TEST_F(SiloJobs, AnUnresolvableTargetFailsTheJobBeforeAnyRequest) {
    world.write_store(R"({"active":"Local"})");
    auto id = qv::jobs::queue_silo_job(JobKind::SiloStart, "alpha", held.table);
    held.run_all();
    auto record = held.table->record(id.text);
    EXPECT_EQ(record->state, JobState::Failed);
    EXPECT_EQ(record->error,
              "invalid input: the active runtime target is malformed (expected \"local\" or \"remote:<id>\")");
    EXPECT_TRUE(bridge.requests().empty());

    world.write_store("{\"active\":\"remote:abc123\",\"runtimes\":[" + runtime_json("abc123") + "]}");
    auto remote = qv::jobs::queue_silo_create_job(spec("beta"), {}, held.table);
    held.run_all();
    EXPECT_EQ(held.table->record(remote.text)->error, kBadIdentity);
    EXPECT_TRUE(bridge.requests().empty());
}

TEST_F(SiloJobs, ARestartWhoseStartFailsRecordsTheWholeStartMessage) {
    qv::test::ScriptedBridge scripted;
    qv::test::LocalWorld other(scripted.address(), policy.address());
    scripted.answer("StopWorkspace", qv::test::workspace_answer(qv::test::silo_json("alpha", "stopped")));
    scripted.answer("StartWorkspace", R"({"ok":false,"error":"no image"})");
    auto id = qv::jobs::queue_silo_job(JobKind::SiloRestart, "alpha", held.table);
    held.run_all();
    EXPECT_EQ(held.table->record(id.text)->error,
              "silo was stopped, but start failed: service rejected request: no image");
}

TEST_F(SiloJobs, UninstallJobIsRefusedWhileASiloRuns) {
    qv::runtime::WorkspaceBridgeClient client(bridge.address());
    ASSERT_TRUE(qv::runtime::bridge_create_workspace(client, {"alpha", "deny", "demo-agent", {}, {}}).has_value());
    ASSERT_TRUE(qv::runtime::bridge_start_workspace(client, "alpha").has_value());
    auto id = qv::jobs::queue_setup_uninstall_job(held.table);
    ASSERT_TRUE(id.ok);
    held.run_all();
    auto record = held.table->record(id.text);
    EXPECT_EQ(record->kind, JobKind::SetupUninstall);
    EXPECT_FALSE(record->subject);
    EXPECT_EQ(record->state, JobState::Failed);
    EXPECT_EQ(record->error, "runtime setup: silo(s) are still running \u2014 stop them before uninstalling the runtime");
    for (const auto& call : world.wsl().calls()) EXPECT_NE(call[0], "--unregister");
}

}  // namespace
