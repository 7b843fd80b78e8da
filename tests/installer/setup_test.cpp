/*
 * Pins how the installer finds its state folder, parses the setup record, derives the install
 * state from it and words its results. The paths all hang off PROGRAMDATA, which the tests set
 * through a scoped variable, so the record read by install_state is the one a test wrote to its
 * temporary folder. Parsing is tested on plain text first, then through the file, where further
 * conditions apply. The last two tests need no files: they compare exact JSON and message texts.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fake_wsl_env.hpp"
#include "wsl/errors.hpp"
#include "wsl/setup.hpp"

namespace fs = std::filesystem;
namespace in = qv::installer;
using qv::peers::ScopedEnv;
using qv::peers::TempDir;

// A relative or empty value counts the same as none: "data" gives /var/lib/quarnvale, not a folder
// below the working directory.
TEST(InstallerPaths, StateRootFollowsAnAbsoluteProgramData) {
    struct Case {
        std::optional<std::string> value;
        fs::path root;
    } cases[] = {
        {"/srv/data", "/srv/data/quarnvale"},
        {std::nullopt, "/var/lib/quarnvale"},
        {"data", "/var/lib/quarnvale"},
        {"", "/var/lib/quarnvale"},
    };
    for (const auto& c : cases) {
        // Scoped to one iteration, so a row's value does not carry over into the next.
        ScopedEnv pd("PROGRAMDATA", c.value);
        EXPECT_EQ(in::state_root(), c.root);
    }
    ScopedEnv pd("PROGRAMDATA", "/d");
    EXPECT_EQ(in::distro_install_dir(), fs::path("/d/quarnvale/wsl/ubuntu"));
    EXPECT_EQ(in::setup_json_path(), fs::path("/d/quarnvale/setup.json"));
    // The version is a segment of the cache path, so this expectation has to change along with it.
    EXPECT_EQ(in::bundle_cache_dir(), fs::path("/d/quarnvale/bundle/1.3.5"));
}

// Unknown keys are allowed in the object, but a missing, repeated or non-string field is refused,
// and the array must hold exactly four texts. Whitespace may surround the value; a byte order mark
// or a second value may not.
TEST(SetupRecord, AcceptsTheObjectOrTheFourTextArray) {
    // Kept without braces so that a row can append a member: adding "extra" is accepted, adding a
    // second "bundleVersion" is not.
    const std::string full = R"("bundleVersion":"1.3.5","distro":"quarnvale-ubuntu","repoCommit":"abc","provisionedAt":"t")";
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"{" + full + "}", true},
        {"{" + full + R"(,"extra":{"any":[1,2]}})", true},
        {" {" + full + "}\r\n\t", true},
        {R"(["1.3.5","quarnvale-ubuntu","abc","t"])", true},
        {R"(["1.3.5","quarnvale-ubuntu","abc"])", false},
        {R"(["1.3.5","quarnvale-ubuntu","abc","t","x"])", false},
        {R"({"bundleVersion":"1","distro":"d","provisionedAt":"t"})", false},
        {"{" + full + R"(,"bundleVersion":"2"})", false},
        {R"({"bundleVersion":"1","distro":"d","repoCommit":"c","provisionedAt":5})", false},
        {"{" + full + "} {}", false},
        {"\xEF\xBB\xBF{" + full + "}", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(in::parse_setup_json(c.text).has_value(), c.ok) << c.text;
}

// dir must stay declared before pd, because members are initialised in order and pd takes its
// value from dir's path.
struct InstallStateTest : ::testing::Test {
    TempDir dir;
    ScopedEnv pd{"PROGRAMDATA", dir.path().string()};
    void write_record(const std::string& text) {
        fs::create_directories(in::state_root());
        // The temporary stream closes at the end of this statement, so the record is on disk
        // before the next call reads it.
        std::ofstream(in::setup_json_path()) << text;
    }
};

// The first four calls run before a record exists. With the flag true, a listed distro, stopped or
// running, is a failed partial install; with it false, a listed distro is still NotInstalled.
TEST_F(InstallStateTest, RecordWinsThenTheListingDecides) {
    using L = in::Listed;
    EXPECT_EQ(in::install_state(true, L::Stopped), in::InstallState(in::Failed{std::string(in::kPartialInstallMessage)}));
    EXPECT_EQ(in::install_state(true, L::Running), in::InstallState(in::Failed{std::string(in::kPartialInstallMessage)}));
    EXPECT_EQ(in::install_state(true, L::NotListed), in::InstallState(in::NotInstalled{}));
    EXPECT_EQ(in::install_state(false, L::Stopped), in::InstallState(in::NotInstalled{}));

    // An empty distro parses but does not count as a record, so the answer is the same as with no
    // file.
    write_record(R"({"bundleVersion":"1.3.5","distro":"","repoCommit":"c","provisionedAt":"t"})");
    EXPECT_EQ(in::install_state(false, L::NotListed), in::InstallState(in::NotInstalled{}));
    write_record(R"({"bundleVersion":"1.3.5","distro":"quarnvale-ubuntu","repoCommit":"c","provisionedAt":"t"})");
    // A usable record gives Installed even though the distro is not listed, with version and
    // distro taken from the record.
    EXPECT_EQ(in::install_state(false, L::NotListed), in::InstallState(in::Installed{"1.3.5", "quarnvale-ubuntu"}));
    // The file has to go first, since a folder cannot be created where a regular file stands.
    fs::remove(in::setup_json_path());
    fs::create_directories(in::setup_json_path());  // a folder in the record's place
    EXPECT_EQ(in::read_setup_json(in::setup_json_path()), std::nullopt);
}

// NotInstalled is a bare JSON string, while the other two are objects with a single key. The
// status nests that value as JSON, not as quoted text.
TEST(InstallStateJson, WritesEachForm) {
    EXPECT_EQ(in::serialize_install_state(in::NotInstalled{}), R"("notInstalled")");
    EXPECT_EQ(in::serialize_install_state(in::Installed{"1.3.5", "d"}),
              R"({"installed":{"bundleVersion":"1.3.5","distro":"d"}})");
    // Quotes inside the message must come out escaped, or the object would end its string early.
    EXPECT_EQ(in::serialize_install_state(in::Failed{"m \"q\""}), R"({"failed":"m \"q\""})");
    EXPECT_EQ(in::setup_status_json({in::NotInstalled{}, false}), R"({"state":"notInstalled","enginePresent":false})");
    EXPECT_EQ(in::setup_status_json({in::Installed{"v", "d"}, true}),
              R"({"state":{"installed":{"bundleVersion":"v","distro":"d"}},"enginePresent":true})");
}

TEST(InstallErrors, MessageTexts) {
    using K = in::InstallErrorKind;
    EXPECT_EQ(in::display_install_error(in::InstallError::provisioning(3, "apt failed")),
              "provisioning step 3 failed: apt failed");
    EXPECT_EQ(in::display_install_error(in::InstallError::wsl_step("x")), "wsl step failed: x");
    // Other shows its detail with no prefix, and the step number 0 does not appear.
    EXPECT_EQ(in::display_install_error({K::Other, "plain", 0}), "plain");
    // Only the command is looked for, so the wording around it may change freely.
    EXPECT_NE(in::display_install_error({K::WslNotInstalled, "", 0}).find("`wsl --install --no-distribution`"),
              std::string::npos);
    EXPECT_EQ(in::installer_service_error_text({in::InstallerServiceErrorKind::WslUnavailable, "wsl is not installed on this host"}),
              "WSL is unavailable: wsl is not installed on this host");
    EXPECT_EQ(in::installer_service_error_text({in::InstallerServiceErrorKind::Setup, "s"}), "runtime setup: s");
}
