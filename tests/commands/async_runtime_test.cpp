/*
 * Exercises what happens to a command body once it is handed to the asynchronous runtime: how a
 * thrown exception becomes a failure text, how the thread pool grows, queues and lets idle threads
 * end, and how a responder settles. The fixture scripts a body under a command name, sends an
 * invocation through the dispatcher's handler and waits on the responder for the settlement.
 * Promises hold bodies open, so that a test can look at the state while a body is known to be
 * unfinished. Tests that need the threads gone drop the handler before the runtime it was made
 * from.
 */
#include "commands/async_runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/headless.hpp"
#include "platform/system/clock.hpp"
#include "eventually.hpp"
#include "recording_bodies.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <regex>

namespace qv::commands {
namespace {

using testing::RecordingBodies;

TEST(TaskFailureText, Forms) {
    EXPECT_EQ((TaskFailure{TaskFailure::Kind::PanicWithMessage, 17, "index out of bounds"}.text()),
              "task 17 panicked with message \"index out of bounds\"");
    EXPECT_EQ((TaskFailure{TaskFailure::Kind::PanicWithMessage, 3, "a\"b\\c\nd\te\x01"}.text()),
              "task 3 panicked with message \"a\\\"b\\\\c\\nd\\te\\u{1}\"");
    EXPECT_EQ((TaskFailure{TaskFailure::Kind::Panic, 4, {}}.text()), "task 4 panicked");
    EXPECT_EQ((TaskFailure{TaskFailure::Kind::Cancelled, 5, {}}.text()), "task 5 was cancelled");
}

TEST(RunGuarded, CatchesWhatEscapesABody) {
    // Odd does not derive from std::exception, so there is no message to take from it and the text
    // ends after "panicked".
    struct Odd {};
    auto a = run_guarded(9, [] { return Answer::null(); });
    // std::get throws when the variant holds the other alternative, so a wrong kind of outcome
    // fails the test here too.
    EXPECT_EQ(std::get<Answer>(a), Answer::null());
    auto b = run_guarded(9, []() -> Answer { throw std::out_of_range("index out of bounds"); });
    EXPECT_EQ(std::get<TaskFailure>(b).text(), "task 9 panicked with message \"index out of bounds\"");
    auto c = run_guarded(9, []() -> Answer { throw Odd{}; });
    EXPECT_EQ(std::get<TaskFailure>(c).text(), "task 9 panicked");
}

TEST(TaskIds, ArePositiveAndUnique) {
    auto a = next_task_id();
    auto b = next_task_id();
    EXPECT_GT(a, 0u);
    // Only growth is required, not that the second id is the first plus one.
    EXPECT_GT(b, a);
}

class AsyncExecutionTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingBodies> bodies = std::make_shared<RecordingBodies>();
    // Two run-time workers, and a pool capped at 512 threads whose idle threads end after 200 ms.
    // The low worker count lets a test outnumber the workers with a few commands.
    std::shared_ptr<AsyncRuntime> runtime =
        std::make_shared<AsyncRuntime>(AsyncRuntime::Options{2, {512, std::chrono::milliseconds(200)}});
    InvokeHandler handler = make_invoke_dispatcher(bodies, runtime);
    std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();

    // Returns as soon as the handler does, so the responder may still be unsettled. The test and
    // the invocation share it.
    std::shared_ptr<HeadlessResponder> start(const std::string& name, const std::string& args = "{}") {
        auto r = std::make_shared<HeadlessResponder>();
        handler(Invocation{name, args, r, app});
        return r;
    }
    // An answer that never comes turns into a failed settlement with its own text, so a hang shows
    // up as a failed comparison instead of a read from an empty optional.
    static Settlement await(const std::shared_ptr<HeadlessResponder>& r) {
        auto s = r->wait_for(qv::peers::kHangBound);
        return s ? *s : Settlement{false, "<no answer>"};
    }
};

TEST_F(AsyncExecutionTest, AbortingBodyAnswersTaskPanickedAndTheCommandWorksAgain) {
    bodies->script("list_images", []() -> Answer { throw std::out_of_range("index out of bounds"); });
    auto s = await(start("list_images"));
    EXPECT_FALSE(s.ok);
    // The task number is matched by pattern, because it depends on how many tasks the process has
    // already started.
    EXPECT_TRUE(std::regex_match(s.text, std::regex(R"(task [1-9][0-9]* panicked with message "index out of bounds")"))) << s.text;

    // An int carries no message, so the shorter text is expected.
    bodies->script("list_images", []() -> Answer { throw 42; });
    s = await(start("list_images"));
    EXPECT_TRUE(std::regex_match(s.text, std::regex(R"(task [1-9][0-9]* panicked)"))) << s.text;

    // Scripting the name again replaces the throwing body; the good answer shows that two failures
    // left the command usable.
    bodies->script("list_images", [] { return Answer::json("[]"); });
    s = await(start("list_images"));
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.text, "[]");
}

TEST_F(AsyncExecutionTest, DiagnosticsRunsItsBodyAgainAfterAnAbort) {
    std::atomic<int> runs{0};
    bodies->script("diagnostics", [&runs]() -> Answer {
        // fetch_add returns the value before the addition: the first run sees 0 and throws, the
        // second sees 1 and answers, which leaves the count at 2.
        if (runs.fetch_add(1) == 0) throw std::runtime_error("first run fails");
        return Answer::json(R"({"osName":"windows"})");
    });
    auto s = await(start("diagnostics"));
    EXPECT_TRUE(s.ok) << s.text;
    EXPECT_EQ(s.text, R"({"osName":"windows"})");
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(AsyncExecutionTest, OtherCommandsAreNotRerunAfterAnAbort) {
    std::atomic<int> runs{0};
    bodies->script("list_silos", [&runs]() -> Answer {
        runs.fetch_add(1);
        throw std::runtime_error("x");
    });
    auto s = await(start("list_silos"));
    EXPECT_FALSE(s.ok);
    // The same kind of failure gives one run here, since a command that changes something must not
    // be repeated unasked.
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(AsyncExecutionTest, EveryInvocationIsAnsweredExactlyOnce) {
    bodies->script("list_silos", [] { return Answer::json("[]"); });
    std::vector<std::shared_ptr<HeadlessResponder>> rs;
    // Mixes three outcomes: odd i runs list_silos (20 calls), i = 0, 4, 8... sends start_silo
    // without its id and fails to decode (10), and i = 2, 6, 10... sends a complete start_silo
    // (10).
    for (int i = 0; i < 40; ++i) rs.push_back(start(i % 2 ? "list_silos" : "start_silo", i % 4 == 0 ? "{}" : R"({"id":"a"})"));
    for (auto& r : rs) {
        await(r);
    }
    // The handler was made from the same runtime, so it has to go first; otherwise the reset below
    // could give up one reference and leave the threads running.
    handler = nullptr;
    runtime.reset();  // joins every thread; a late second answer would show up in the count
    // The count includes answers that came too late to win, so a duplicate cannot hide behind the
    // first one.
    for (auto& r : rs) EXPECT_EQ(r->answers_offered(), 1);
}

TEST_F(AsyncExecutionTest, ASlowBodyDoesNotHoldUpOtherCommands) {
    std::promise<void> release;
    // A shared future can be copied into the body, and each copy keeps the shared state alive.
    auto gate = release.get_future().share();
    bodies->script("ensure_runtime", [gate] {
        gate.wait();
        return Answer::string("runtime started");
    });
    auto slow = start("ensure_runtime");
    // More fast commands than there are run-time workers.
    for (int i = 0; i < 6; ++i) {
        auto s = await(start("runtime_facts"));
        EXPECT_TRUE(s.ok);
        auto sync = await(start("list_runtimes"));
        EXPECT_TRUE(sync.ok);
    }
    // Still unsettled after twelve other answers, which shows that they did not wait for this
    // body.
    EXPECT_FALSE(slow->settlement().has_value());
    release.set_value();
    EXPECT_EQ(await(slow).text, R"("runtime started")");
}

TEST_F(AsyncExecutionTest, PoolGrowsToRunFiftySlowBodiesAtOnce) {
    constexpr int kBodies = 50;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bodies->script("list_silos", [&] {
        // Waiting on the condition gives up the lock, which lets the next body enter and count
        // itself. The count never falls, so bodies that leave early do not spoil the condition for
        // those still waking.
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        // Each body waits until all fifty run at the same time; a pool smaller than that times out.
        const bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= kBodies; });
        return all ? Answer::null() : Answer::error("pool did not grow");
    });
    std::vector<std::shared_ptr<HeadlessResponder>> rs;
    for (int i = 0; i < kBodies; ++i) rs.push_back(start("list_silos"));
    for (auto& r : rs) {
        auto s = await(r);
        EXPECT_TRUE(s.ok) << s.text;
    }
    // A body blocked in its wait occupies a thread, so fifty inside at once need a peak of at
    // least fifty.
    EXPECT_GE(runtime->pool().peak_threads(), static_cast<std::size_t>(kBodies));
}

TEST(BlockingPoolTest, QueuedTasksAreCancelledOnShutdownAndRunningOnesFinish) {
    BlockingPool pool({1, std::chrono::milliseconds(50)});
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> ran{0}, cancelled{0};
    std::promise<void> started;
    // A task is a pair of functions: the first runs it, the second is called instead if it is
    // cancelled.
    pool.spawn({[&, gate] {
                    started.set_value();
                    gate.wait();
                    ++ran;
                },
                [&] { ++cancelled; }});
    // The cap of one thread keeps this one queued behind the first. Its cancellation, which
    // shutdown makes before it waits, is what lets the first one finish.
    pool.spawn({[&] { ++ran; },
                [&] {
                    ++cancelled;
                    release.set_value();
                }});
    EXPECT_EQ(pool.live_threads(), 1u);
    // Makes sure that the first task is running and not merely queued. Shutdown would otherwise
    // cancel it as well, and the counts below would be wrong.
    started.get_future().wait();
    pool.shutdown();
    // One run and one cancellation: the queued task's run function was not called.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(cancelled.load(), 1);
    EXPECT_EQ(pool.live_threads(), 0u);
    int late = 0;
    pool.spawn({[&] { ++late; }, [&] { late = -1; }});
    // Read without any wait: a task given to a pool that has shut down is cancelled before spawn
    // returns.
    EXPECT_EQ(late, -1);
}

TEST(BlockingPoolTest, IdleThreadEndsAfterItsTimeout) {
    BlockingPool pool({4, std::chrono::milliseconds(30)});
    std::promise<void> done;
    pool.spawn({[&] { done.set_value(); }, {}});
    done.get_future().wait();
    // Polled, because the thread ends on its own some time after the 30 ms, not at the moment the
    // task is done.
    EXPECT_TRUE(qv::peers::eventually([&] { return pool.live_threads() == 0; })) << pool.live_threads() << " still live";
}

TEST(BlockingPoolTest, IdleTimerRunsOnTheProgramClock) {
    BlockingPool pool({4, std::chrono::minutes(10)});
    std::promise<void> done;
    pool.spawn({[&] { done.set_value(); }, {}});
    done.get_future().wait();
    // Ten minutes of idling have not passed: the thread stays whatever the real time.
    EXPECT_EQ(pool.live_threads(), 1u);
    auto clock = std::make_shared<qv::platform::VirtualClock>();
    qv::platform::ScopedClock use(clock);
    // The thread may start its idle wait only after a move of the clock; moving it on each round
    // passes any deadline taken before that round.
    bool ended = false;
    // At 10 ms of real waiting a round, 3000 rounds bound the loop at about thirty seconds if the
    // thread never ends.
    for (int round = 0; round < 3000 && !ended; ++round) {
        clock->advance(std::chrono::minutes(10));
        pool.recheck_idle_timers();
        ended = pool.wait_live_at_most(0, std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
}

TEST(HeadlessResponderTest, FirstAnswerWinsAndADroppedResponderAnswersAnError) {
    // Declared outside the block, because the callback writes to it while the responder is being
    // destroyed.
    Settlement seen;
    {
        auto r = std::make_shared<HeadlessResponder>([&](const Settlement& s) { seen = s; });
    }
    EXPECT_FALSE(seen.ok);
    EXPECT_EQ(seen.text, kDroppedAnswerText);

    HeadlessResponder r;
    r.ok("1");
    r.err("late");
    r.ok("2");
    EXPECT_EQ(r.settlement()->text, "1");
    // Refused answers are counted too: one accepted and two late.
    EXPECT_EQ(r.answers_offered(), 3);
}

TEST_F(AsyncExecutionTest, FuturesDroppedAtShutdownStillAnswer) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    bodies->script("list_silos", [gate] {
        gate.wait();
        return Answer::null();
    });
    // Starts with a text that neither accepted outcome has, so a callback that never ran fails the
    // last check.
    Settlement seen{true, ""};
    std::mutex m;
    {
        // The test's own reference ends with this block. Were it kept, dropping the invocation
        // would not destroy the responder and the drop would go unreported.
        auto r = std::make_shared<HeadlessResponder>([&](const Settlement& s) {
            std::lock_guard lock(m);
            seen = s;
        });
        handler(Invocation{"list_silos", "{}", r, app});
    }
    // The reset below waits for the body, so the gate must be opened from another thread; without
    // it the test would block there.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    handler = nullptr;
    runtime.reset();  // the body finishes; its answer arrives or the responder reports the drop
    releaser.join();
    std::lock_guard lock(m);
    EXPECT_TRUE(seen.text == "null" || seen.text == kDroppedAnswerText) << seen.text;
}

}  // namespace
}  // namespace qv::commands
