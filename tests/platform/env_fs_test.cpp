/*
 * Checks how the platform layer picks folders from the environment, handles Unicode text and
 * removes directory trees. The folder tests set variables for a scope and compare the path chosen;
 * the removal test builds a real tree in a temporary folder, with links leading out of it, and
 * looks at what is left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "as_account.hpp"
#include "fake_wsl_env.hpp"
#include "platform/system/env.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/text.hpp"

namespace pf = qv::platform;
namespace fs = std::filesystem;
using qv::peers::ScopedEnv;

TEST(PlatformEnv, ValueThatIsNotUtf8CountsAsUnset) {
    ScopedEnv good("QV_TEST_VAR", "caf\xC3\xA9");
    EXPECT_EQ(pf::env_var("QV_TEST_VAR"), "caf\xC3\xA9");
    // A lone E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that never follows.
    ScopedEnv bad("QV_TEST_VAR", "caf\xE9");
    EXPECT_EQ(pf::env_var("QV_TEST_VAR"), std::nullopt);
}

TEST(PlatformEnv, ApplicationDataFolder) {
    {
        ScopedEnv app("APPDATA", "/srv/appdata");
        EXPECT_EQ(pf::user_app_data_dir(), fs::path("/srv/appdata"));
    }
    // The sources are tried in the order APPDATA, XDG_CONFIG_HOME, HOME, so each stronger one has
    // to be unset before the next can show.
    ScopedEnv app("APPDATA", std::nullopt);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "/home/op/.cfg");
        EXPECT_EQ(pf::user_app_data_dir(), fs::path("/home/op/.cfg"));
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/op");
    // Never the shared temporary folder: the folder holds the operator token.
    EXPECT_EQ(pf::user_app_data_dir(), fs::path("/home/op/.config"));
}

// With no folder of the user's known (no XDG_CONFIG_HOME, no HOME and no account entry, as for an
// arbitrary uid in a container) the folder is one named after the account in the temporary folder,
// never that shared folder itself.
TEST(PlatformEnv, WithoutAnyFolderOfTheUsersTheFallbackIsNamedAfterTheAccount) {
    if (!qv::peers::can_act_as_another_account()) GTEST_SKIP() << "only root can act as another account";
    qv::peers::TempDir tmp;
    // Open to all with the sticky bit, like the usual /tmp, so that account 4242 can work in it.
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit);
    const auto seen = qv::peers::as_account(4242, [&] {
        for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) ::unsetenv(name);
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        return pf::user_app_data_dir().string();
    });
    // The account's number stands in the folder name.
    EXPECT_EQ(seen, (tmp.path() / "quarnvale-4242").string());
}

// A relative or empty value counts like an unset one and gives /var/lib; otherwise the folder
// would depend on the working directory.
TEST(PlatformEnv, ProgramDataFolderMustBeAbsolute) {
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    } cases[] = {
        {"/srv/data", "/srv/data"},
        {"relative/data", "/var/lib"},
        {"", "/var/lib"},
        {std::nullopt, "/var/lib"},
    };
    for (const auto& c : cases) {
        ScopedEnv pd("PROGRAMDATA", c.value);
        EXPECT_EQ(pf::program_data_dir(), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(PlatformText, TrimsUnicodeWhiteSpace) {
    // C2 A0 is the no-break space and E3 80 80 the ideographic space, both outside ASCII.
    EXPECT_EQ(pf::trim_unicode("\xC2\xA0 \t tok \r\n\xE3\x80\x80"), "tok");
    EXPECT_EQ(pf::trim_unicode(" a b "), "a b");
    EXPECT_EQ(pf::trim_unicode(" \n "), "");
    // The literal is cut before b because a hex escape would take that letter as another digit.
    // Runs of blanks yield no empty words.
    EXPECT_EQ(pf::split_unicode_space("  a\xC2\xA0" "b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(PlatformText, LossyDecodingReplacesEachInvalidSequence) {
    EXPECT_EQ(pf::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // The first two bytes of a three-byte character form one cut-off sequence, so they give one
    // U+FFFD, not two.
    EXPECT_EQ(pf::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(pf::utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
    EXPECT_FALSE(pf::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(PlatformFs, RemovalNeverFollowsLinks) {
    qv::peers::TempDir dir;
    fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "precious";
    fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub" / "f") << "x";
    // A read-only file inside the tree must not stop the removal.
    fs::permissions(tree / "sub" / "f", fs::perms::owner_read);
    // One link to a directory and one to a file, both leading outside: following either would cost
    // keep.txt, which is checked after the removal.
    fs::create_directory_symlink(outside, tree / "sub" / "link");
    fs::create_symlink(outside / "keep.txt", tree / "file-link");

    EXPECT_EQ(pf::remove_tree_nofollow(tree), pf::RemoveResult::Removed);
    EXPECT_FALSE(pf::exists_nofollow(tree));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // A link given as the tree itself is removed as a link.
    fs::create_directory_symlink(outside, dir.path() / "root-link");
    EXPECT_EQ(pf::remove_tree_nofollow(dir.path() / "root-link"), pf::RemoveResult::Removed);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // A path that was not there is told apart from one that was removed.
    EXPECT_EQ(pf::remove_tree_nofollow(dir.path() / "missing"), pf::RemoveResult::Gone);
}
