/*
 * Races eight callers to start the keepalive against a scripted fake WSL, then checks that one
 * thread and one call resulted and that a stop ends the thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "adapter/runtime/wsl.hpp"
#include "fake_wsl_env.hpp"
#include "platform/system/thread.hpp"

using namespace std::chrono_literals;

TEST(WslKeepaliveThread, StartsOnceWhateverTheNumberOfCallers) {
    qv::peers::FakeWslEnv wsl;
    // The delay of 3600000 ms matches the 3600 s asked for, so the call is still running when the
    // threads are counted.
    nlohmann::json rule = {{"args", {"-d", "quarnvale-ubuntu", "--", "sleep", "3600"}},
                           {"responses", {{{"delay_ms", 3600000}}}}};
    wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());

    // The started state is process-wide: an earlier start in this process would fail this.
    EXPECT_FALSE(qv::runtime::keepalive_started());
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([] { qv::runtime::start_wsl_keepalive(); });
    for (auto& t : callers) t.join();
    qv::runtime::start_wsl_keepalive();
    EXPECT_TRUE(qv::runtime::keepalive_started());

    // A start may return before its call is recorded, so this polls for up to 6000 × 10 ms = 60 s.
    for (int i = 0; i < 6000 && wsl.calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    auto names = qv::platform::started_thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "quarnvale-wsl-keepalive"), 1);
    EXPECT_EQ(wsl.calls(), (std::vector<std::vector<std::string>>{{"-d", "quarnvale-ubuntu", "--", "sleep", "3600"}}));

    // Stopping ends the running sleep and the thread; nothing is left behind.
    qv::runtime::stop_wsl_keepalive();
    for (int i = 0; i < 6000 && qv::runtime::keepalive_started(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(qv::runtime::keepalive_started());
    // Still one call: the stopped sleep was not started again.
    EXPECT_EQ(wsl.calls().size(), 1u);
}
