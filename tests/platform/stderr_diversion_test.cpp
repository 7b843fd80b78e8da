#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "platform/system/stderr_diversion.hpp"

namespace pf = qv::platform;

// While diverted, the lines the filter claims vanish and the others reach standard error once the
// diversion ends, in their order; afterwards nothing is diverted.
TEST(PlatformStderrDiversion, DropsClaimedLinesAndPassesTheRest) {
    ::testing::internal::CaptureStderr();
    {
        pf::StderrDiversion quiet([](std::string_view line) { return line.starts_with("[lib] "); });
        std::fprintf(stderr, "[lib] one of its own\n");
        std::fprintf(stderr, "a line of ours\n");
        std::fprintf(stderr, "[lib] another\n");
        std::fprintf(stderr, "an unfinished one");
    }
    std::fprintf(stderr, "\n[lib] after\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a line of ours\nan unfinished one\n[lib] after\n");
}
