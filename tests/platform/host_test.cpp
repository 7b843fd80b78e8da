// The host facts that the program sets up at start: its descriptor limit.
#include "platform/system/host.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace qv::platform {
namespace {

// The soft limit is lowered first so that raising it has a visible effect.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        const char* name;
        rlim_t soft;
    };
    // With a hard limit of 512 the first case uses 512, since setrlimit rejects a soft limit above
    // the hard one.
    const Case cases[] = {
        {"a session's usual 1024", saved.rlim_max < 1024 ? saved.rlim_max : 1024},
        {"already at the hard limit", saved.rlim_max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copying saved keeps the hard limit, which an unprivileged process could not raise again
        // once lowered.
        rlimit low = saved;
        low.rlim_cur = c.soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        EXPECT_TRUE(raise_descriptor_limit());
        rlimit now{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, saved.rlim_max);
        EXPECT_EQ(now.rlim_max, saved.rlim_max) << "the hard limit stays";
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace qv::platform
