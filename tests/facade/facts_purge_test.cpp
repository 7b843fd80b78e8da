// The stale-state purge of the runtime facts runs at most once per process, so its test has a
// process of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "adapter/win/facade.hpp"
#include "local_world.hpp"
#include "scripted_services.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FactsPurge, StaleStateIsPurgedAtMostOncePerProcess) {
    qv::test::ScriptedBridge bridge;
    qv::test::ScriptedPolicy policy;
    qv::test::LocalWorld world(bridge.address(), policy.address());
    // wsl.exe lists another distro alone: nothing is installed and nothing can be in use.
    world.wsl().set_script(R"({"rules": [{"args": ["--list", "--verbose"], "responses": [{"stdout":
        "  NAME STATE VERSION\n  Ubuntu Running 2\n", "stdout_encoding": "utf16le", "exit": 0}]}]})");
    fs::create_directories(world.state_root() / "bundle");
    auto facts = qv::win::LocalFacade::create().runtime_facts();
    EXPECT_EQ(facts.setup_state, "not_installed");
    EXPECT_EQ(facts.wsl_state, "unknown");
    EXPECT_FALSE(fs::exists(world.state_root() / "bundle"));

    fs::create_directories(world.state_root() / "bundle");
    (void)qv::win::LocalFacade::create().runtime_facts();
    EXPECT_TRUE(fs::exists(world.state_root() / "bundle"));
}

}  // namespace
