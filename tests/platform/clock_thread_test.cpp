#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "eventually.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/thread.hpp"

namespace pf = qv::platform;
using namespace std::chrono_literals;

// What the OS holds as the name of a thread named "quarnvale-job-1234567" (one definition per platform).
extern const char* const kOsNameOfLongThreadName;

TEST(PlatformClock, VirtualClockSkipsAndRecordsPauses) {
    auto vc = std::make_shared<pf::VirtualClock>();
    pf::ScopedClock use(vc);
    auto before = pf::now();
    auto real_before = std::chrono::steady_clock::now();
    const auto seconds_before = pf::unix_seconds();
    pf::sleep_for(30s);
    pf::sleep_for(1800s);
    // Far below the first real pause of 30 s, however loaded the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - real_before, 10s);
    EXPECT_GE(pf::now() - before, 1830s);
    // The calendar moves by the skipped pauses and nothing else, however long the test takes.
    EXPECT_EQ(pf::unix_seconds() - seconds_before, 1830u);
    EXPECT_EQ(vc->sleeps(), (std::vector<pf::Duration>{30s, 1800s}));
    EXPECT_EQ(vc->total_slept(), 1830s);
}

TEST(PlatformClock, ScaledClockShortensWaitsAndStretchesTime) {
    pf::ScopedClock use(std::make_shared<pf::ScaledClock>(0.001));
    EXPECT_EQ(pf::to_real(30s), 30ms);
    auto start = pf::now();
    auto real_start = std::chrono::steady_clock::now();
    pf::sleep_for(10s);
    // 10 ms of real time, far from both this bound and the unscaled 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
    EXPECT_GE(pf::now() - start, 10s);
}

TEST(PlatformClock, ScopedClockRestoresThePreviousClock) {
    auto outer = pf::current_clock();
    {
        pf::ScopedClock use(std::make_shared<pf::VirtualClock>());
        EXPECT_NE(pf::current_clock(), outer);
    }
    EXPECT_EQ(pf::current_clock(), outer);
    EXPECT_EQ(pf::to_real(5s), 5s);
}

TEST(PlatformThread, TruncatesAtFifteenBytesWithoutSplittingACharacter) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"short", "short"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"quarnvale-wsl-keepalive", "quarnvale-wsl-k"},
        // 14 ASCII bytes then a two-byte character: the character does not fit whole.
        {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::truncate_thread_name(c.in), c.out) << c.in;
}

TEST(PlatformThread, DetachedThreadKeepsItsFullNameAndTheOsGetsItsForm) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string full, os;
    ASSERT_TRUE(pf::spawn_detached("quarnvale-job-1234567", [&] {
        std::lock_guard lock(mu);
        full = pf::current_thread_name();
        os = pf::os_thread_name();
        done = true;
        cv.notify_all();
    }));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, qv::peers::kHangBound, [&] { return done; }));
    EXPECT_EQ(full, "quarnvale-job-1234567");
    EXPECT_EQ(os, kOsNameOfLongThreadName);
    auto names = pf::started_thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "quarnvale-job-1234567"), names.end());
}

TEST(PlatformThread, HonoursARequestedStackSize) {
    std::atomic<bool> done{false};
    // 8 MiB on the thread's own stack would overflow a small default stack.
    ASSERT_TRUE(pf::spawn_detached("quarnvale-context", [&] {
        volatile char big[6 << 20];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        done = big[0] + big[sizeof big - 1] == 3;
    }, {8u << 20}));
    EXPECT_TRUE(qv::peers::eventually([&] { return done.load(); }));
}

TEST(PlatformThread, JoinableThreadIsNamedBeforeItsBodyRuns) {
    std::string seen;
    auto t = pf::spawn_joinable("quarnvale-forwarder", [&] { seen = pf::current_thread_name(); });
    t.join();
    EXPECT_EQ(seen, "quarnvale-forwarder");
}

TEST(PlatformThread, RunsOnAThreadWithTheGivenStackAndWaitsForIt) {
    bool done = false;
    auto failed = pf::run_with_stack(8u << 20, [&] {
        volatile char big[6 << 20];
        big[0] = 1;
        big[sizeof big - 1] = 2;
        done = big[0] + big[sizeof big - 1] == 3;
    });
    EXPECT_EQ(failed, std::nullopt);
    EXPECT_TRUE(done);  // the call returned only after the body
    bool ran = false;
    auto refused = pf::run_with_stack(std::size_t(1) << 62, [&] { ran = true; });
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->empty());
    EXPECT_FALSE(ran);
}
