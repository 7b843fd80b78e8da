/*
 * Checks how the job table numbers, deduplicates, runs, finishes, prunes and lists jobs, and how
 * times are formatted. Most tests use a harness whose clock is a plain field and whose thread
 * starter only stores the job's function. A job therefore stays queued until the test runs the
 * stored functions, and time moves only when the test changes the field. The last two tests use a
 * default-built table and real threads instead, the refusal test on Linux only.
 */
#include "adapter/jobs/job_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__linux__)

#include <cerrno>
#endif

#include "eventually.hpp"
#include "platform/system/thread.hpp"
#if defined(__linux__)
#if defined(__linux__)
#include "threads_refused.hpp"
#endif
#endif

using namespace qv::jobs;

namespace {

constexpr EpochNanos kSecond = 1'000'000'000ULL;

// A table on a settable wall clock whose threads are held until the test runs them.
struct Harness {
    // A whole second, 2025-12-15T08:34:14Z, so small additions in nanoseconds stay within that
    // second.
    EpochNanos now = 1'765'787'654ULL * kSecond;
    std::vector<std::string> thread_names;
    std::deque<std::function<void()>> pending;
    bool refuse = false;
    // Both callbacks capture `this`, so a harness must stay where it was built: a copy's table
    // would still use the first one's clock and queue. The table comes last so that the fields its
    // callbacks use exist before it.
    std::shared_ptr<JobTable> table = std::make_shared<JobTable>(
        [this] { return now; },
        [this](const std::string& name, std::function<void()> run) -> std::optional<std::string> {
            // A returned text means the thread was refused and says why; nullopt means it was
            // started.
            if (refuse) return std::string("Resource temporarily unavailable");
            thread_names.push_back(name);
            pending.push_back(std::move(run));
            return std::nullopt;
        });

    SpawnResult spawn(std::string key, JobKind kind = JobKind::SiloStop, bool dedup = true,
                      JobResult outcome = JobResult::success("done")) {
        return spawn_job(table, std::move(key), kind, std::string("a"), dedup,
                         [outcome](JobContext&) { return outcome; });
    }
    void run_all() {
        while (!pending.empty()) {
            // The function leaves the queue before it runs, so a job that spawns another cannot
            // disturb it. Jobs run in spawn order on the test's own thread.
            auto f = std::move(pending.front());
            pending.pop_front();
            f();
        }
    }
};

}  // namespace

TEST(JobTable, IdsThreadNamesAndDeduplication) {
    Harness h;
    auto first = h.spawn("silo-stop:a");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.text, "job-1");
    EXPECT_EQ(h.thread_names, std::vector<std::string>{"quarnvale-job-job-1"});

    // Queued duplicate: same id, no thread, but a number is used up.
    auto dup = h.spawn("silo-stop:a");
    EXPECT_EQ(dup.text, "job-1");
    EXPECT_EQ(h.thread_names.size(), 1u);

    // Keys compare byte for byte.
    EXPECT_EQ(h.spawn("silo-stop:A").text, "job-3");
    EXPECT_EQ(h.spawn("silo-start:a").text, "job-4");

    // Running duplicate still deduplicates; a finished one does not.
    h.table->mark_running("job-1");
    // Every spawn call takes a number, duplicates too: this is the fifth call, so the new job
    // after the run is job-6.
    EXPECT_EQ(h.spawn("silo-stop:a").text, "job-1");
    h.run_all();
    EXPECT_EQ(h.spawn("silo-stop:a").text, "job-6");
}

TEST(JobTable, WithoutDeduplicationEachRequestGetsAJob) {
    Harness h;
    auto a = h.spawn("image-download", JobKind::ImageDownload, false);
    auto b = h.spawn("image-download", JobKind::ImageDownload, false);
    EXPECT_NE(a.text, b.text);
    auto active = h.table->active_job_id("image-download");
    ASSERT_TRUE(active);
    // Both jobs are active under one key, and the table may name either.
    EXPECT_TRUE(*active == a.text || *active == b.text);
    // The lookup takes the whole key; one extra colon finds nothing.
    EXPECT_FALSE(h.table->active_job_id("image-download:"));
}

// Only the exact error text "cancelled" gives the Cancelled state; a capital or a full stop makes
// it an ordinary failure. A throw of any type is caught and recorded under one fixed text, so
// "boom" does not appear.
TEST(JobTable, FrameRecordsEachOutcome) {
    struct Case {
        const char* name;
        JobBody body;
        JobState state;
        std::optional<std::string> summary;
        std::optional<std::string> error;
    };
    std::vector<Case> cases;
    cases.push_back({"success", [](JobContext&) { return JobResult::success("silo a stopped"); },
                     JobState::Succeeded, "silo a stopped", std::nullopt});
    cases.push_back({"cancelled", [](JobContext&) { return JobResult::failure("cancelled"); },
                     JobState::Cancelled, std::nullopt, "cancelled"});
    cases.push_back({"capitalised", [](JobContext&) { return JobResult::failure("Cancelled"); },
                     JobState::Failed, std::nullopt, "Cancelled"});
    cases.push_back({"full stop", [](JobContext&) { return JobResult::failure("cancelled."); },
                     JobState::Failed, std::nullopt, "cancelled."});
    cases.push_back({"panic", [](JobContext&) -> JobResult { throw std::runtime_error("boom"); },
                     JobState::Failed, std::nullopt, "the job task panicked"});
    cases.push_back({"non-standard throw", [](JobContext&) -> JobResult { throw 42; }, JobState::Failed,
                     std::nullopt, "the job task panicked"});
    // The loop variable is not const because each body is moved into its job.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto id = spawn_job(h.table, "k", JobKind::SiloStart, std::nullopt, true, std::move(c.body));
        ASSERT_TRUE(id.ok);
        EXPECT_EQ(h.table->record(id.text)->state, JobState::Queued);
        // The clock moves between queueing and running, so finished_at can only match if it is
        // taken at the finish and not at the start.
        h.now += 5 * kSecond;
        h.run_all();
        auto rec = h.table->record(id.text);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->state, c.state);
        EXPECT_EQ(rec->summary, c.summary);
        EXPECT_EQ(rec->error, c.error);
        EXPECT_EQ(rec->finished_at, h.now);
    }
}

TEST(JobTable, BodySeesRunningStateAndSetsStages) {
    Harness h;
    // Starts as Queued so that the later check fails if the body never ran.
    JobState seen = JobState::Queued;
    auto id = spawn_job(h.table, "runtime-start", JobKind::RuntimeStart, std::nullopt, true,
                        [&seen](JobContext& ctx) {
                            seen = ctx.table->record(ctx.job_id)->state;
                            ctx.table->set_stage(ctx.job_id, "starting", 40);
                            ctx.table->set_stage(ctx.job_id, "waiting");  // keeps the progress
                            auto r = ctx.table->record(ctx.job_id);
                            // The summary carries the values the body read out to the test: the
                            // second stage has no progress of its own, so 40 remains and the text
                            // is "waiting/40".
                            return JobResult::success(*r->stage + "/" + std::to_string(*r->progress));
                        });
    h.run_all();
    EXPECT_EQ(seen, JobState::Running);
    EXPECT_EQ(h.table->record(id.text)->summary, "waiting/40");
    // A finished job ignores stages; unknown ids are ignored.
    h.table->set_stage(id.text, "late", 99);
    EXPECT_EQ(h.table->record(id.text)->stage, "waiting");
    h.table->set_stage("job-99", "x");
    h.table->finish("job-99", JobState::Failed, std::nullopt, "x");
    // Neither call above may create a record for an id the table never gave out.
    EXPECT_FALSE(h.table->record("job-99"));
}

// A second finish overwrites the whole outcome, so the summary "s" is cleared and does not linger
// beside the error "e".
TEST(JobTable, FinishReplacesSummaryAndError) {
    Harness h;
    auto id = h.spawn("k");
    h.table->finish(id.text, JobState::Succeeded, "s", std::nullopt);
    h.table->finish(id.text, JobState::Failed, std::nullopt, "e");
    auto rec = h.table->record(id.text);
    EXPECT_FALSE(rec->summary);
    EXPECT_EQ(rec->error, "e");
}

TEST(JobTable, RefusedThreadLeavesNoRecord) {
    Harness h;
    h.refuse = true;
    auto r = h.spawn("silo-stop:a");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "the job thread could not be started: Resource temporarily unavailable");
    // The record is taken back, which also frees the key. The number stays used, so the next spawn
    // with this key succeeds as job-2.
    EXPECT_EQ(h.table->size(), 0u);
    h.refuse = false;
    EXPECT_EQ(h.spawn("silo-stop:a").text, "job-2");
}

// The limit is 900 seconds: a job finished exactly that long ago is kept, and one nanosecond more
// drops it. Listing does the pruning, so no other call is needed before the check.
TEST(JobTable, PruneByAgeKeepsExactlyRetention) {
    Harness h;
    auto id = h.spawn("k");
    h.run_all();
    h.now += 900 * kSecond;
    EXPECT_EQ(h.table->list_jobs().size(), 1u);
    h.now += 1;
    EXPECT_TRUE(h.table->list_jobs().empty());
    // Active records survive any age.
    auto active = h.spawn("k2");
    h.now += 10'000 * kSecond;
    EXPECT_EQ(h.table->list_jobs().size(), 1u);
    EXPECT_EQ(h.table->list_jobs()[0].id, active.text);
}

// The clock stands still while the jobs run, so all 140 finish at the same instant and their start
// times, one second apart, settle which go. 140 less the 128 kept leaves 12 to drop.
TEST(JobTable, PruneByCountDropsEarliestFinished) {
    Harness h;
    for (int i = 0; i < 140; ++i) {
        h.now += kSecond;
        h.spawn(std::string("k").append(std::to_string(i)));
    }
    h.run_all();
    auto list = h.table->list_jobs();
    ASSERT_EQ(list.size(), 128u);
    // job-1 .. job-12 started earliest and are gone.
    for (const auto& s : list) {
        // Skips the four characters of "job-" to compare the ids as numbers.
        int n = std::stoi(s.id.substr(4));
        EXPECT_GT(n, 12) << s.id;
    }
    // A start prunes before inserting, so 129 records remain until the next prune.
    h.spawn("extra");
    EXPECT_EQ(h.table->size(), 129u);
}

// None of these jobs is run, so all 130 are still queued and stay listed although they exceed the
// limit of 128.
TEST(JobTable, ActiveRecordsAreNeverCountPruned) {
    Harness h;
    for (int i = 0; i < 130; ++i) h.spawn(std::string("k").append(std::to_string(i)));
    EXPECT_EQ(h.table->list_jobs().size(), 130u);
}

TEST(JobTable, SnapshotsAreNewestFirstWithConsoleKeys) {
    Harness h;
    h.now = 0;
    auto old = h.spawn("k1");
    // The extra 5 ns must not show in startedAt, which has whole seconds.
    h.now = 951782400ULL * kSecond + 5;  // 2000-02-29T00:00:00Z
    auto id = spawn_job(h.table, "runtime-start", JobKind::RuntimeStart, std::nullopt, true,
                        [](JobContext&) { return JobResult::success("x"); });
    auto list = h.table->list_jobs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, id.text);
    // Whole texts are compared, so the order of the keys is fixed too. Fields without a value are
    // left out: this job has no subject, stage or progress.
    EXPECT_EQ(list[0].to_json(),
              R"({"id":"job-2","kind":"runtimeStart","state":"queued","startedAt":"2000-02-29T00:00:00Z","key":"runtime-start"})");
    EXPECT_EQ(list[1].to_json(),
              R"({"id":"job-1","kind":"siloStop","subject":"a","state":"queued","startedAt":"1970-01-01T00:00:00Z","key":"k1"})");
    // The quotes inside the stage must come out escaped in the JSON.
    h.table->set_stage(id.text, "probe \"bridge\"", 7);
    h.table->finish(id.text, JobState::Failed, std::nullopt, "bad");
    // finish leaves the stage; progress stays as set.
    EXPECT_EQ(h.table->list_jobs()[0].to_json(),
              R"({"id":"job-2","kind":"runtimeStart","state":"failed","stage":"probe \"bridge\"","progress":7,"error":"bad","startedAt":"2000-02-29T00:00:00Z","key":"runtime-start"})");
    (void)old;
    // A job of one runtime names it.
    auto remote = spawn_job(h.table, "silo-start:a", "remote:rt-1", JobKind::SiloStart, std::string("a"), true,
                            [](JobContext&) { return JobResult::success("x"); });
    // This job starts at the same instant as job-2 and still comes first, so the later one wins a
    // tie.
    EXPECT_EQ(h.table->list_jobs()[0].to_json(),
              R"({"id":"job-3","kind":"siloStart","subject":"a","state":"queued","startedAt":"2000-02-29T00:00:00Z","key":"silo-start:a","runtime":"remote:rt-1"})");
    (void)remote;
}

// The console tells a failed job from its later retry by the list's order, so jobs queued within
// one second (or one instant) come newest first all the same.
TEST(JobTable, JobsOfOneSecondComeInTheOrderTheyWereQueued) {
    Harness h;
    std::vector<std::string> queued;
    for (int i = 0; i < 40; ++i) {
        // The clock moves 1 ns at i = 0, 10, 20 and 30, which gives four groups of ten with equal
        // start times.
        if (i % 10 == 0) h.now += 1;  // a few share an instant, all share a second
        // Deduplication is off because all forty share one key and would otherwise become a single
        // job.
        queued.push_back(h.spawn("silo-create:alpha", JobKind::SiloCreate, false).text);
    }
    std::vector<std::string> listed;
    for (const auto& job : h.table->list_jobs()) listed.push_back(job.id);
    std::reverse(queued.begin(), queued.end());
    // Breaking ties by the id's text would fail here, since "job-9" sorts after "job-10".
    EXPECT_EQ(listed, queued);
}

TEST(JobTable, UtcFormatting) {
    struct Case {
        EpochNanos ns;
        const char* text;
    };
    // The cases cover the epoch itself, a half second that is cut off, not rounded, a leap day in
    // a century year, and the last second of 2099.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'765'787'654'500'000'000ULL, "2025-12-15T08:34:14Z"},
        {951'782'400ULL * kSecond, "2000-02-29T00:00:00Z"},
        {4'102'444'799ULL * kSecond, "2099-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_utc_seconds(c.ns), c.text);
}

// Eight threads ask for the same key at once. The job's body blocks until it is released, so the
// job stays active through all eight calls; if it could finish early, a late caller would rightly
// get a new job.
TEST(JobTable, RealThreadsAreNamedAndConcurrentDuplicatesYieldOneJob) {
    auto table = std::make_shared<JobTable>();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::string name;
    // Sized in advance so that each caller writes only its own element and needs no lock.
    std::vector<std::string> ids(8);
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] {
            ids[i] = spawn_job(table, "silo-start:x", JobKind::SiloStart, std::string("x"), true,
                               [&](JobContext&) {
                                   std::unique_lock lock(m);
                                   name = qv::platform::current_thread_name();
                                   cv.wait(lock, [&] { return release; });
                                   return JobResult::success("silo x started");
                               })
                         .text;
        });
    }
    // Only the callers are joined; the job's own thread is still waiting for the release.
    for (auto& t : callers) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    {
        std::lock_guard lock(m);
        // Set under the mutex, so the job cannot check the flag, miss the change and then sleep
        // through the notification.
        release = true;
    }
    cv.notify_all();
    // The state changes on the job's thread after the body returns, so the test has to poll for
    // it.
    EXPECT_TRUE(qv::peers::eventually([&] { return table->record(ids[0])->state == JobState::Succeeded; }));
    EXPECT_EQ(table->record(ids[0])->summary, "silo x started");
    // The body stored the name before it returned, so it is settled once the job has succeeded.
    EXPECT_EQ(name, "quarnvale-job-" + ids[0]);
}

#if defined(__linux__)
using qv::peers::ThreadsRefused;

TEST(JobTable, ARealThreadTheSystemRefusesGivesTheSystemsText) {
    auto table = std::make_shared<JobTable>();
    auto body = [](JobContext&) { return JobResult::success("done"); };
    {
        // Thread starts fail while this object lives; the end of the block lifts that before the
        // last spawn.
        ThreadsRefused refusing;
        auto refused = spawn_job(table, "silo-stop:a", JobKind::SiloStop, std::string("a"), true, body);
        EXPECT_FALSE(refused.ok);
        // The expected wording comes from the system itself, so the test does not depend on one C
        // library's text for EAGAIN.
        EXPECT_EQ(refused.text, "the job thread could not be started: " + std::system_category().message(EAGAIN));
        EXPECT_EQ(table->size(), 0u);
    }
    EXPECT_EQ(spawn_job(table, "silo-stop:a", JobKind::SiloStop, std::string("a"), true, body).text, "job-2");
}
#endif
