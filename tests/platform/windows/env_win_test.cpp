/*
 * Checks how environment values and paths cross between the UTF-16 of Windows and the UTF-8 the
 * program works in, and which folders follow from APPDATA and PROGRAMDATA. The cases override
 * variables through ScopedEnv and then ask the platform layer, or the token and setup code built
 * on it, for the result. The environment belongs to the whole process, so an override has to stand
 * before the call it is meant to affect.
 */
#include <gtest/gtest.h>

#include "adapter/runtime/token_store.hpp"
#include "platform/system/env.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/host.hpp"
#include "win_support.hpp"
#include "wsl/setup.hpp"

namespace pf = qv::platform;
namespace fs = std::filesystem;
using qv::wintest::ScopedEnv;

TEST(WindowsEnv, ValuesTravelAsUtf16AndArriveAsUtf8) {
    // The key sign, U+1F511, is four bytes in UTF-8 and a surrogate pair in UTF-16, so a
    // conversion limited to single units would fail here.
    ScopedEnv v("QV_TEST_VAR", "caf\xC3\xA9 \xF0\x9F\x94\x91");
    EXPECT_EQ(pf::env_var("QV_TEST_VAR"), "caf\xC3\xA9 \xF0\x9F\x94\x91");
    // Set but empty must stay distinct from unset: the first gives an empty string, the second
    // nullopt.
    ScopedEnv empty("QV_TEST_EMPTY", "");
    EXPECT_EQ(pf::env_var("QV_TEST_EMPTY"), "");
    ScopedEnv unset("QV_TEST_UNSET", std::nullopt);
    EXPECT_EQ(pf::env_var("QV_TEST_UNSET"), std::nullopt);
    // A long value is read whole.
    std::string longer(5000, 'x');
    ScopedEnv big("QV_TEST_BIG", longer);
    EXPECT_EQ(pf::env_var("QV_TEST_BIG"), longer);
    // An unpaired surrogate has no UTF-8 form: the variable counts as unset.
    SetEnvironmentVariableW(L"QV_TEST_VAR", L"bad\xD800x");
    EXPECT_EQ(pf::env_var("QV_TEST_VAR"), std::nullopt);
}

TEST(WindowsEnv, ApplicationDataFolder) {
    {
        ScopedEnv app("APPDATA", "D:\\Roaming\\caf\xC3\xA9");
        EXPECT_EQ(pf::user_app_data_dir().native(), L"D:\\Roaming\\caf\u00e9");
        // An override of blanks alone counts as none, so the token path still comes from APPDATA.
        ScopedEnv token("QUARNVALE_OPERATOR_TOKEN_FILE", "  ");
        EXPECT_EQ(qv::runtime::operator_token_path().native(),
                  L"D:\\Roaming\\caf\u00e9\\com.torvelin42.quarnvale\\operator-token");
    }
    {
        ScopedEnv app("APPDATA", "");
        EXPECT_EQ(pf::user_app_data_dir(), fs::path());  // taken unchanged
    }
    // Only an unset variable brings in the fallback; the empty one above gave an empty path.
    ScopedEnv app("APPDATA", std::nullopt);
    // The profile's own folder, never the temporary folder: it holds the operator token.
    fs::path fallback = pf::user_app_data_dir();
    EXPECT_TRUE(fallback.is_absolute()) << pf::path_text(fallback);
    EXPECT_NE(fallback, pf::temp_dir());
    EXPECT_NE(pf::path_text(fallback).find("Roaming"), std::string::npos) << pf::path_text(fallback);
}

TEST(WindowsEnv, ProgramDataFolderMustBeAbsolute) {
    struct Case {
        std::optional<std::string> value;
        std::wstring expected;
    } cases[] = {
        {"D:\\Data", L"D:\\Data"},
        {"\\\\server\\share\\Data", L"\\\\server\\share\\Data"},
        {"relative\\data", L"C:\\ProgramData"},
        {"\\Data", L"C:\\ProgramData"},  // drive-relative
        {"D:Data", L"C:\\ProgramData"},  // relative to the drive's current folder
        {"", L"C:\\ProgramData"},
        {std::nullopt, L"C:\\ProgramData"},
    };
    for (const auto& c : cases) {
        ScopedEnv pd("PROGRAMDATA", c.value);
        // The placeholder tells the unset case from the empty one in a failure message.
        EXPECT_EQ(pf::program_data_dir().native(), c.expected) << c.value.value_or("<unset>");
    }
    ScopedEnv pd("PROGRAMDATA", "D:\\Data");
    EXPECT_EQ(qv::installer::state_root().native(), L"D:\\Data\\quarnvale");
    EXPECT_EQ(qv::installer::setup_json_path().native(), L"D:\\Data\\quarnvale\\setup.json");
}

TEST(WindowsEnv, ExecutableFolderAndTemporaryFolder) {
    auto dir = pf::executable_dir();
    ASSERT_TRUE(dir.has_value());
    // Tied to the name of the test program: renaming the build target breaks this check.
    EXPECT_TRUE(fs::exists(*dir / "qv_platform_windows_test.exe")) << pf::path_text(*dir);
    EXPECT_TRUE(pf::temp_dir().is_absolute());
}

TEST(WindowsEnv, PathsAndTextMeetAsUtf8) {
    fs::path p = pf::utf8_path("C:\\caf\xC3\xA9\\\xF0\x9F\x94\x91");
    EXPECT_EQ(p.native(), L"C:\\caf\u00e9\\\U0001F511");
    EXPECT_EQ(pf::path_text(p), "C:\\caf\xC3\xA9\\\xF0\x9F\x94\x91");
}
