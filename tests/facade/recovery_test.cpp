// Automatic runtime recovery and the runtime start, against a bridge port that is closed or
// comes up at a chosen pause, a scripted wsl.exe and a clock that skips every pause.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "adapter/jobs/job_table.hpp"
#include "adapter/runtime/bridge.hpp"
#include "adapter/runtime/wsl.hpp"
#include "adapter/win/facade.hpp"
#include "adapter/win/recovery.hpp"
#include "eventually.hpp"
#include "fake_bridge.hpp"
#include "local_world.hpp"
#include "tcp_server.hpp"
#include "thread_clock.hpp"

namespace {

using namespace std::chrono_literals;
using qv::jobs::job_table;
using qv::win::LocalFacade;

// An ordinary failure, unlike DISTRO_NOT_FOUND, is not retried: the start fails after one call and
// without a pause.
const std::string kDistroStartFails = R"({"rules": [{"args": ["-d", "quarnvale-ubuntu", "--", "true"],
    "responses": [{"stderr": "boom", "exit": 1}]}]})";

// The first start reports DISTRO_NOT_FOUND (the runner pauses 30 s and retries), the retry works,
// and the keepalive's sleep blocks until the test stops the keepalive.
const std::string kDistroStartsAfterRetry = R"({"rules": [
    {"args": ["-d", "quarnvale-ubuntu", "--", "true"],
     "responses": [{"stderr": "Wsl/Service/DISTRO_NOT_FOUND", "exit": 1}, {"exit": 0}]},
    {"args": ["-d", "quarnvale-ubuntu", "--", "sleep", "3600"], "responses": [{"delay_ms": 600000, "exit": 0}]}]})";

// The start flag, the time of the last recovery, the job table and the keepalive are process-wide.
// SetUp resets the first two, TearDown waits for jobs and the keepalive to end, and jobs left in
// the table by earlier tests are told apart by id.
class Recovery : public ::testing::Test {
protected:
    // The port is picked but not opened, so the bridge counts as down until a test emplaces one on
    // it. The address is built from the port, which therefore has to be declared first.
    Recovery() : port(qv::peers::unused_port()), address("127.0.0.1:" + std::to_string(port)) {}

    void SetUp() override {
        qv::win::RUNTIME_START_IN_PROGRESS.store(false);
        // Zero stands for no recovery yet, so the first failing call of a test is free to recover.
        qv::win::LAST_RECOVERY_ATTEMPT.store(0);
        // The default lets a queued start job fail quickly, so tests that look only at the
        // caller's side need not script it.
        world.wsl().set_script(kDistroStartFails);
    }

    void TearDown() override {
        // A queued runtime-start job must be over before the stand-ins go away.
        EXPECT_TRUE(qv::peers::eventually([] { return !job_table()->active_job_id(qv::win::kRuntimeStartKey); }));
        // A keepalive that a runtime start began ends with its sleep, so the next test starts afresh.
        qv::runtime::stop_wsl_keepalive();
        EXPECT_TRUE(qv::peers::eventually([] { return !qv::runtime::keepalive_started(); }));
        // The hooks capture by reference, so they are dropped before the fixture's members are
        // destroyed, and only after the job and the keepalive have ended.
        clock->on_owner_sleep(nullptr);
        clock->on_other_sleep(nullptr);
    }

    // The newest runtime-start job queued since the test began (the table is process-wide).
    std::optional<qv::jobs::JobSnapshot> runtime_start_job() {
        for (const auto& job : job_table()->list_jobs())
            if (job.kind == "runtimeStart" && !seen.count(job.id)) return job;
        return std::nullopt;
    }
    static std::set<std::string> job_ids() {
        std::set<std::string> ids;
        for (const auto& job : job_table()->list_jobs()) ids.insert(job.id);
        return ids;
    }

    // Queues a runtime-start job as the recovery does and waits until it has finished.
    std::optional<qv::jobs::JobRecord> run_runtime_start_job_to_end() {
        // The job uses the key that TearDown polls, so a job still running would be waited for
        // there too. The lambda owns its facade, because the job may still run when this statement
        // is over.
        auto id = qv::jobs::spawn_job(job_table(), "runtime-start", qv::jobs::JobKind::RuntimeStart, std::nullopt, true,
                                      [facade = LocalFacade::create()](qv::jobs::JobContext& ctx) {
                                          return qv::win::run_runtime_start_job(ctx, facade);
                                      });
        if (!id.ok) {
            // text holds the reason on failure and the job id on success. ASSERT macros need a
            // function returning void, so the failure is recorded by hand.
            ADD_FAILURE() << id.text;
            return std::nullopt;
        }
        EXPECT_TRUE(qv::peers::eventually([] { return !job_table()->active_job_id("runtime-start"); }));
        // A finished job is no longer active but its record remains, so the final state can be
        // read by id.
        return job_table()->record(id.text);
    }

    std::uint16_t port;
    std::string address;
    // Keeps the pauses of the test's own thread apart from those of other threads, so a caller's
    // wait and a job's pauses can be checked separately even when they overlap.
    std::shared_ptr<qv::test::ThreadClock> clock = std::make_shared<qv::test::ThreadClock>();
    // No test here starts a policy service; the runtime start is judged by the bridge alone.
    qv::test::LocalWorld world{address, "127.0.0.1:1", clock};
    // Empty means a closed port; emplace() opens it, often from within a clock hook to bring the
    // bridge up at an exact pause.
    std::optional<qv::peers::FakeBridge> bridge;
    // Taken while the fixture is built, before the test can queue anything.
    std::set<std::string> seen = job_ids();

    // A runtime start that succeeded in starting the distro has the keepalive run its sleep.
    void wait_for_keepalive_sleep() {
        EXPECT_TRUE(qv::peers::eventually([&] {
            for (const auto& call : world.wsl().calls())
                if (call.size() == 5 && call[3] == "sleep") return true;
            return false;
        })) << "the keepalive did not start its sleep";
    }
};

TEST_F(Recovery, AnUnavailableBridgeThatStillAcceptsConnectionsIsNotRecovered) {
    // This mode accepts the connection and then spoils the reply. A bridge that can be reached
    // does not call for a runtime start, so there must be no job, no pause and no recovery time.
    bridge.emplace("non-utf8", "127.0.0.1", port);
    auto silos = LocalFacade::create().list_silos();
    ASSERT_FALSE(silos.has_value());
    EXPECT_EQ(qv::service_error_text(silos.error()), "service unavailable: workspace bridge read failed");
    EXPECT_FALSE(runtime_start_job());
    EXPECT_TRUE(clock->owner_sleeps().empty());
    EXPECT_EQ(qv::win::LAST_RECOVERY_ATTEMPT.load(), 0u);
}

TEST_F(Recovery, QueuesTheRuntimeStartWaitsAndRepeatsTheCallOnce) {
    // Pauses are numbered from 1. The bridge opens during the third, so the next check finds it
    // and the wait ends after exactly three pauses of 2 s.
    clock->on_owner_sleep([&](std::size_t n, qv::platform::Duration) {
        if (n == 3) bridge.emplace("normal", "127.0.0.1", port);
    });
    auto silos = LocalFacade::create().list_silos();
    ASSERT_TRUE(silos.has_value()) << qv::service_error_text(silos.error());
    EXPECT_TRUE(silos->empty());
    EXPECT_EQ(clock->owner_sleeps(), (std::vector<qv::platform::Duration>{2s, 2s, 2s}));
    ASSERT_EQ(bridge->requests().size(), 1u);  // only the repeated call reached the bridge
    EXPECT_EQ(bridge->requests()[0], R"({"method":"Status"})");
    auto job = runtime_start_job();
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->subject);
    EXPECT_NE(qv::win::LAST_RECOVERY_ATTEMPT.load(), 0u);
}

TEST_F(Recovery, ABridgeThatStaysDownGivesTheRecoveringError) {
    auto started = LocalFacade::create().start_silo("alpha");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(qv::service_error_text(started.error()),
              "service unavailable: the WSL2 runtime is recovering \u2014 try again in a moment");
    // The full wait is 44 pauses of 2 s, or 88 s of skipped time. It runs to its end even though
    // the queued start fails under the default script.
    EXPECT_EQ(clock->owner_sleeps(), std::vector<qv::platform::Duration>(44, 2s));
    EXPECT_TRUE(runtime_start_job());
}

TEST_F(Recovery, NoRecoveryWithinTheWindowOrWhileAStartRuns) {
    const std::string unavailable =
        "service unavailable: workspace bridge is unavailable (is the WSL2 Quarnvale runtime running?)";
    struct Case {
        const char* name;
        std::uint64_t seconds_ago;  // 0: never
        bool start_in_progress;
        bool recovers;
    };
    // The recovering case must stay last: runtime_start_job() finds any job queued since the test
    // began, so its job would break the checks of a case placed after it.
    const Case cases[] = {
        {"59 s after the last recovery", 59, false, false},
        {"a start holds the flag", 0, true, false},
        {"60 s after the last recovery", 60, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = qv::platform::unix_seconds();  // the test clock's calendar: it stands still
        // With 59 the last attempt lies inside the window and blocks a recovery; with 60 it is
        // just outside, so the limit itself already allows one. Zero is stored as it is, which
        // leaves the flag as the sole obstacle in the second case.
        qv::win::LAST_RECOVERY_ATTEMPT.store(c.seconds_ago ? now - c.seconds_ago : 0);
        qv::win::RUNTIME_START_IN_PROGRESS.store(c.start_in_progress);
        // The clock's list grows across the cases, so each case counts from its own starting
        // length.
        const std::size_t sleeps_before = clock->owner_sleeps().size();
        auto stopped = LocalFacade::create().stop_silo("alpha");
        ASSERT_FALSE(stopped.has_value());
        const std::size_t slept = clock->owner_sleeps().size() - sleeps_before;
        if (c.recovers) {
            EXPECT_EQ(slept, 44u);
            EXPECT_TRUE(runtime_start_job());
            EXPECT_EQ(qv::win::LAST_RECOVERY_ATTEMPT.load(), now);
        } else {
            EXPECT_EQ(qv::service_error_text(stopped.error()), unavailable);
            EXPECT_EQ(slept, 0u);
            EXPECT_FALSE(runtime_start_job());
        }
    }
    qv::win::RUNTIME_START_IN_PROGRESS.store(false);
}

TEST_F(Recovery, RuntimeStartJobMovesThroughItsStages) {
    // The retry matters here: its 30 s pause is the moment at which the hook can see the stage
    // "starting the WSL distro".
    world.wsl().set_script(kDistroStartsAfterRetry);
    std::vector<std::string> stages;  // the job's stage at each of its pauses
    // The hook runs on other threads while the vector belongs to the test's thread.
    std::mutex mu;
    clock->on_other_sleep([&](std::size_t, qv::platform::Duration) {
        if (auto id = job_table()->active_job_id(qv::win::kRuntimeStartKey)) {
            auto record = job_table()->record(*id);
            std::lock_guard lock(mu);
            // Records a stage only when it differs from the last one, so the many pauses spent
            // waiting for the bridge give a single entry. The job's opening stage does not appear,
            // as no pause falls within it.
            if (record && record->stage && (stages.empty() || stages.back() != *record->stage))
                stages.push_back(*record->stage);
        }
    });
    auto record = run_runtime_start_job_to_end();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, qv::jobs::JobState::Failed);
    EXPECT_EQ(record->error, "service unavailable: the workspace bridge did not come up after the WSL start (is the "
                             "in-distro bridge service enabled?)");
    EXPECT_EQ(record->stage, "waiting for the in-distro bridge");
    clock->on_other_sleep(nullptr);  // the hook refers to this test's locals
    std::lock_guard lock(mu);
    EXPECT_EQ(stages, (std::vector<std::string>{"starting the WSL distro", "waiting for the in-distro bridge"}));
    // The flag must be released after a failure too, or later starts would be refused.
    EXPECT_FALSE(qv::win::RUNTIME_START_IN_PROGRESS.load());
    // The distro itself did start, so the keepalive runs although the job failed.
    wait_for_keepalive_sleep();
}

TEST_F(Recovery, RuntimeStartJobSucceedsOnceTheBridgeAnswers) {
    world.wsl().set_script(kDistroStartsAfterRetry);
    clock->on_other_sleep([&](std::size_t n, qv::platform::Duration) {
        if (n == 4) bridge.emplace("normal", "127.0.0.1", port);  // 30 s retry pause, then 3 probe pauses
    });
    auto record = run_runtime_start_job_to_end();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, qv::jobs::JobState::Succeeded);
    EXPECT_EQ(record->summary, "runtime recovered");
    // Success leaves the last stage in place; the outcome is told by the state and the summary.
    EXPECT_EQ(record->stage, "waiting for the in-distro bridge");
    wait_for_keepalive_sleep();
}

TEST_F(Recovery, RuntimeStartJobBesideAnotherStartKeepsItsFirstStage) {
    // Stands for a start made elsewhere. The job has to give up before it touches wsl.exe or moves
    // on from its opening stage.
    qv::win::RUNTIME_START_IN_PROGRESS.store(true);
    auto record = run_runtime_start_job_to_end();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, qv::jobs::JobState::Failed);
    EXPECT_EQ(record->error, "service unavailable: a WSL2 runtime start is already in progress");
    EXPECT_EQ(record->stage, "recovering the WSL2 runtime (automatic)");
    EXPECT_TRUE(world.wsl().calls().empty());
    qv::win::RUNTIME_START_IN_PROGRESS.store(false);
}

TEST_F(Recovery, EnsureRuntimeWhileAnotherStartRunsOnlyProbes) {
    qv::win::RUNTIME_START_IN_PROGRESS.store(true);
    auto busy = LocalFacade::create().ensure_runtime();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(qv::service_error_text(busy.error()), "service unavailable: a WSL2 runtime start is already in progress");
    // A caller that finds the flag taken pauses twice for 1 s, in case the other start brings the
    // bridge up, and then reports that one is in progress.
    EXPECT_EQ(clock->owner_sleeps(), (std::vector<qv::platform::Duration>{1s, 1s}));
    // The flag belongs to the other start, so the refused call must leave it set.
    EXPECT_TRUE(qv::win::RUNTIME_START_IN_PROGRESS.load());

    clock->on_owner_sleep([&](std::size_t n, qv::platform::Duration) {
        // The numbering carries on from the two pauses above, so 3 is the first pause of the
        // second call. That call then succeeds with the flag still held, because the bridge
        // answers.
        if (n == 3) bridge.emplace("normal", "127.0.0.1", port);
    });
    EXPECT_TRUE(LocalFacade::create().ensure_runtime().has_value());
    EXPECT_TRUE(world.wsl().calls().empty());
    qv::win::RUNTIME_START_IN_PROGRESS.store(false);
}

TEST_F(Recovery, AFailedDistroStartReleasesTheStartFlag) {
    // The second round is the real check: a flag left set by the first would turn its error into
    // "already in progress" and keep it from calling wsl.exe.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto failed = LocalFacade::create().ensure_runtime();
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), qv::ServiceErrorKind::WslStartFailed);
        EXPECT_FALSE(qv::win::RUNTIME_START_IN_PROGRESS.load());
    }
    EXPECT_EQ(world.wsl().calls().size(), 2u);  // the second call started the distro again
    // A failed distro start is reported at once, with neither a retry pause nor a wait for the
    // bridge.
    EXPECT_TRUE(clock->owner_sleeps().empty());
}

}  // namespace
