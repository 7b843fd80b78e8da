#include <gtest/gtest.h>

#include "adapter/runtime/address.hpp"
#if defined(_WIN32)
#include "win_support.hpp"
using qv::wintest::ScopedEnv;
#else
#include "fake_wsl_env.hpp"
using qv::peers::ScopedEnv;
#endif
using qv::runtime::check_loopback_address;

namespace {
constexpr const char* kNoColon = "policy address must be host:port";
constexpr const char* kNotLoopback = "policy address must be a loopback host:port";
}  // namespace

TEST(LoopbackAddress, AcceptsOnlyTheFourHostsAndAPort) {
    struct Case {
        const char* address;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"127.0.0.1:18083", nullptr},
        {"localhost:18083", nullptr},
        {"::1:18083", nullptr},
        {"[::1]:18083", nullptr},
        {"localhost:+8080", nullptr},
        {"localhost:65535", nullptr},
        {"localhost:065535", nullptr},
        {"localhost:0080", nullptr},
        {"127.0.0.1", kNoColon},
        {"", kNoColon},
        {"::1", kNotLoopback},
        {"[::1]", kNotLoopback},
        {"localhost:", kNotLoopback},
        {"localhost:+", kNotLoopback},
        {"localhost:-", kNotLoopback},
        {"localhost:-80", kNotLoopback},
        {"localhost:++80", kNotLoopback},
        {"localhost:80 ", kNotLoopback},
        {"localhost:0", kNotLoopback},
        {"localhost:00000", kNotLoopback},
        {"localhost:65536", kNotLoopback},
        {"localhost:99999", kNotLoopback},
        {"LOCALHOST:80", kNotLoopback},
        {"Localhost:80", kNotLoopback},
        {"127.0.0.2:80", kNotLoopback},
        {"127.1:80", kNotLoopback},
        {"0.0.0.0:80", kNotLoopback},
        {"0:0:0:0:0:0:0:1:80", kNotLoopback},
        {"example.com:80", kNotLoopback},
        {" localhost:80", kNotLoopback},
    };
    for (const auto& c : cases) {
        auto r = check_loopback_address(c.address);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.address;
        } else {
            ASSERT_FALSE(r) << c.address;
            EXPECT_EQ(r.error(), qv::ServiceError::invalid_input(c.error)) << c.address;
        }
    }
}

TEST(LoopbackAddress, WorkspaceOverrideIsTrimmedAndFallsBackSilently) {
    struct Case {
        std::optional<std::string> value;
        const char* expected;
    } cases[] = {
        {std::nullopt, "127.0.0.1:18083"},
        {" \tlocalhost:9000\xC2\xA0\n", "localhost:9000"},
        {"   ", "127.0.0.1:18083"},
        {"10.0.0.5:18083", "127.0.0.1:18083"},
        {"[::1]:7000", "[::1]:7000"},
        {"local\xFFhost:1", "127.0.0.1:18083"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("QUARNVALE_WORKSPACE_ADDRESS", c.value);
        EXPECT_EQ(qv::runtime::workspace_bridge_address(), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(LoopbackAddress, PolicyOverrideIsNotTrimmed) {
    struct Case {
        std::optional<std::string> value;
        const char* expected;
    } cases[] = {
        {std::nullopt, "127.0.0.1:18082"},
        {"localhost:9001", "localhost:9001"},
        {" localhost:9001", "127.0.0.1:18082"},
        {"", "127.0.0.1:18082"},
        {"192.168.1.1:18082", "127.0.0.1:18082"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("QUARNVALE_POLICY_ADDRESS", c.value);
        EXPECT_EQ(qv::runtime::policy_address(), c.expected) << c.value.value_or("<unset>");
    }
}
