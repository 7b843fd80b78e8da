/*
 * Calls run_entry with an Entry whose thread starter, context builder and run function are stubs,
 * and checks how a start ends. A refused thread, a failed build and a failed run each exit with
 * code 101 and one line on standard error. The good path returns 0 after building on a second
 * thread and running on the calling one.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "app/context.hpp"
#include "app/entry.hpp"
#include "fixture.hpp"

namespace qv::app {
namespace {

webview::AppContext fixture_context() {
    return build_app_context(shell_fixture::web_asset_table(), shell_fixture::default_window_icon());
}

// EAGAIN gives the text "Resource temporarily unavailable" that the test expects; the function
// handed over is dropped without being run.
std::optional<std::string> refuse_thread(std::size_t, std::function<void()>) { return std::strerror(EAGAIN); }

class EntryDeathTest : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary anew for the child instead of going on from a
    // bare fork, which matters because run_entry creates a thread.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EntryDeathTest, ThreadCreationFailure) {
    Entry e;
    e.run_on_thread = &refuse_thread;
    e.build = [] { return fixture_context(); };
    // Aborting ends the child by a signal, so reaching the run would fail the check for exit code
    // 101.
    e.run = [](webview::AppContext) -> std::optional<webview::ShellError> { std::abort(); };
    EXPECT_EXIT(run_entry(e), ::testing::ExitedWithCode(101),
                "^unable to create thread with 8MiB stack: Resource temporarily unavailable\n$");
}

TEST_F(EntryDeathTest, ContextBuildFailureNeverReachesTheRun) {
    Entry e;
    e.build = []() -> webview::AppContext { throw std::runtime_error("constant does not parse"); };
    e.run = [](webview::AppContext) -> std::optional<webview::ShellError> { std::abort(); };
    EXPECT_EXIT(run_entry(e), ::testing::ExitedWithCode(101),
                "^the generated application context failed during its creation: constant does not parse\n$");
}

TEST_F(EntryDeathTest, RunFailure) {
    Entry e;
    e.build = [] { return fixture_context(); };
    e.run = [](webview::AppContext) -> std::optional<webview::ShellError> {
        return webview::ShellError{"cannot open a display for the window"};
    };
    EXPECT_EXIT(run_entry(e), ::testing::ExitedWithCode(101),
                "^run Quarnvale Desktop: cannot open a display for the window\n$");
}

TEST(Entry, BuildsOnAnEightMebibyteThreadAndHandsTheContextToTheRun) {
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t entry_thread = pthread_self();
    std::string title_in_run;
    Entry e;
    e.build = [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(pthread_self(), entry_thread);
        return fixture_context();
    };
    e.run = [&](webview::AppContext ctx) -> std::optional<webview::ShellError> {
        EXPECT_TRUE(pthread_equal(pthread_self(), entry_thread));
        title_in_run = ctx.config.windows.at(0).title;
        return std::nullopt;
    };
    EXPECT_EQ(run_entry(e), 0);
    // 8388608 is 8 * 1024 * 1024; a larger stack passes too.
    EXPECT_GE(stack, 8388608u);
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(title_in_run, "Quarnvale Desktop");
}

}  // namespace
}  // namespace qv::app
