#include "adapter/silo_images/service.hpp"
#include "commands/host_bodies.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::commands {
namespace {

// The manual run marks the request before sending, so a failed send still keeps the image loader
// from asking for a second, automatic run.
TEST(RedTeamRun, MarksTheRequestEvenWhenTheBridgeIsDown) {
    ::setenv("QUARNVALE_WORKSPACE_ADDRESS", "127.0.0.1:1", 1);
    silo_images::red_team_requested().store(false);
    const Answer answer = host::start_red_team_run();
    ::unsetenv("QUARNVALE_WORKSPACE_ADDRESS");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text.rfind("service unavailable: ", 0), 0u) << answer.text;
    EXPECT_TRUE(silo_images::red_team_requested().load());
}

}  // namespace
}  // namespace qv::commands
