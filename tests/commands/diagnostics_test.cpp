/*
 * Tests how an installation's build id is judged and how the diagnostics record is collected and
 * written. The judgement is first tried as a table of override, built-in id and file text, then
 * through a real folder and the environment. The record tests fix the JSON text, the order of the
 * two probes and the source of the OS version. Environment variables belong to the whole process,
 * so the tests that set them also clear or restore them.
 */
#include "commands/diagnostics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <regex>

namespace qv::commands {
namespace {

using S = InstallationStatus;
// A fixed id of the right form keeps the table independent of the id compiled into the program.
const std::string kBuilt = "0123456789ab-20260101T000000Z";

TEST(BuildId, HasTheFixedForm) {
    EXPECT_TRUE(std::regex_match(built_in_build_id(), std::regex("[0-9a-f]{12}-[0-9]{8}T[0-9]{6}Z"))) << built_in_build_id();
}

TEST(InstallationStatus, Decisions) {
    // A non-blank override, trimmed, takes the place of the built-in id. If the resulting id is
    // empty or "unknown", the status is Ok whatever the file holds. Otherwise an absent, blank or
    // non-UTF-8 file is Missing, and the trimmed text must match exactly, case included: override
    // "  abc \t" with file "abc" is Ok, override "abc" with the built-in id in the file is a
    // Mismatch. The last row splits its literal because a, b and c would be read as part of the
    // hex escape.
    const struct {
        std::optional<std::string> forced;
        std::string built_in;
        std::optional<std::string> file;
        S expected;
    } cases[] = {
        {std::nullopt, kBuilt, kBuilt, S::Ok},
        {std::nullopt, kBuilt, kBuilt + "\n", S::Ok},
        {std::nullopt, kBuilt, "  " + kBuilt + "\r\n", S::Ok},
        {std::nullopt, kBuilt, "0123456789AB-20260101T000000Z", S::Mismatch},
        {std::nullopt, kBuilt, "other", S::Mismatch},
        {std::nullopt, kBuilt, "", S::Missing},
        {std::nullopt, kBuilt, "\n", S::Missing},
        {std::nullopt, kBuilt, std::nullopt, S::Missing},
        {std::nullopt, kBuilt, std::string("\xff\xfe", 2), S::Missing},
        {"unknown", kBuilt, std::nullopt, S::Ok},
        {"unknown", kBuilt, "x", S::Ok},
        {"Unknown", kBuilt, std::nullopt, S::Missing},
        {"   ", kBuilt, kBuilt, S::Ok},  // blank override is ignored
        {"   ", kBuilt, "x", S::Mismatch},
        {"  abc \t", kBuilt, "abc", S::Ok},
        {"abc", kBuilt, kBuilt, S::Mismatch},
        {std::nullopt, "", std::nullopt, S::Ok},
        {std::nullopt, "unknown", std::nullopt, S::Ok},
        {"\xe2\x80\x83" "abc", kBuilt, "abc\xe2\x80\x83", S::Ok},  // Unicode spaces trimmed too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_installation_status(c.forced, c.built_in, c.file), c.expected)
            << c.forced.value_or("<unset>") << " / " << c.file.value_or("<no file>");
    }
}

class BuildIdFileTest : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's folder.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-buildid-" + std::to_string(::getpid()));
    void SetUp() override {
        // The folder starts without an id file, which the first Missing check relies on; an
        // override inherited from the shell is cleared as well.
        std::filesystem::create_directories(dir);
        ::unsetenv(kForceBuildIdEnv);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        ::unsetenv(kForceBuildIdEnv);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next check reads it. Each call replaces the earlier text.
    void write(const std::string& text) { std::ofstream(dir / kBuildIdFileName, std::ios::binary) << text; }
};

TEST_F(BuildIdFileTest, ReadsTheFileBesideTheExecutable) {
    EXPECT_EQ(check_installation_build_id(dir), S::Missing);
    write(std::string(built_in_build_id()) + "\n");
    EXPECT_EQ(check_installation_build_id(dir), S::Ok);
    write("0000");
    EXPECT_EQ(check_installation_build_id(dir), S::Mismatch);
    ::setenv(kForceBuildIdEnv, " 0000 ", 1);
    // The trimmed override equals the "0000" in the file, which turns the mismatch just above into
    // Ok.
    EXPECT_EQ(check_installation_build_id(dir), S::Ok);
    // The name has to be free before a folder can take it.
    std::filesystem::remove(dir / kBuildIdFileName);
    std::filesystem::create_directory(dir / kBuildIdFileName);  // a folder is not a readable file
    EXPECT_EQ(check_installation_build_id(dir), S::Missing);
}

TEST(Diagnostics, RecordKeysInOrder) {
    Diagnostics d{"Windows_NT", true, false, S::Mismatch};
    // The whole text is compared, so key order and the absence of spaces count as well as the
    // values.
    EXPECT_EQ(serialize_diagnostics(d),
              R"({"osName":"windows","osVersion":"Windows_NT","appVersion":"1.3.5","webview2Available":true,)"
              R"("runtimeSupported":true,"localRuntimeAvailable":false,"installationStatus":"mismatch"})");
}

TEST(Diagnostics, PolicyServiceIsProbedOnlyAfterTheBridge) {
    // In the first row the policy service would answer yes, yet it must not be asked because the
    // bridge is down. Both must be up for the runtime to be available.
    const struct {
        bool bridge, policy, available;
        int policy_probes;
    } cases[] = {{false, true, false, 0}, {true, false, false, 1}, {true, true, true, 1}};
    for (const auto& c : cases) {
        int policy_probes = 0;
        auto d = collect_diagnostics([&] { return c.bridge; },
                                     [&] {
                                         ++policy_probes;
                                         return c.policy;
                                     });
        EXPECT_EQ(d.local_runtime_available, c.available);
        EXPECT_EQ(policy_probes, c.policy_probes);
    }
}

TEST(Diagnostics, OsVersionFromTheEnvironment) {
    const char* saved = std::getenv("OS");
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // variable is changed.
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    // Both probes say no, since only the OS version matters here.
    auto never = [] { return false; };
    ::unsetenv("OS");
    EXPECT_EQ(collect_diagnostics(never, never).os_version, "unknown");
    ::setenv("OS", "", 1);
    EXPECT_EQ(collect_diagnostics(never, never).os_version, "");
    ::setenv("OS", " Windows_NT ", 1);
    // The value is taken as it is, spaces included; only an unset variable becomes "unknown", an
    // empty one stays empty.
    EXPECT_EQ(collect_diagnostics(never, never).os_version, " Windows_NT ");
    // Puts back the unset state too, which differs from an empty value.
    if (keep)
        ::setenv("OS", keep->c_str(), 1);
    else
        ::unsetenv("OS");
}

}  // namespace
}  // namespace qv::commands
