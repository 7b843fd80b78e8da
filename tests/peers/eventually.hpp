// Waits for what a test can see but is not told of (a thread that ends, a child's call, a count that
// a job brings up): asks `done` again and again until it holds. The bound only ends a hang, so it is
// far beyond what a loaded machine under a sanitizer takes; a test never passes by reaching it.
//
//   ASSERT_TRUE(qv::peers::eventually([&] { return pool.live_threads() == 0; }));
//   EXPECT_TRUE(qv::peers::eventually([&] { return calls() == 2; })) << "the second call never came";
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace qv::peers {

inline constexpr std::chrono::seconds kHangBound{60};

template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds bound = kHangBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace qv::peers
