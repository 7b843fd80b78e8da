#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "adapter/runtime/token_store.hpp"
#include "fake_wsl_env.hpp"

namespace fs = std::filesystem;
namespace rt = qv::runtime;
using qv::peers::ScopedEnv;
using qv::peers::TempDir;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A token path inside a fresh folder, with the override variable pointing at it.
struct TokenFixture : ::testing::Test {
    TempDir dir;
    fs::path path = dir.path() / "cfg" / "operator-token";
    ScopedEnv env{"QUARNVALE_OPERATOR_TOKEN_FILE", path.string()};
};

}  // namespace

TEST(TokenPath, OverrideAppDataAndDefault) {
    {
        ScopedEnv over("QUARNVALE_OPERATOR_TOKEN_FILE", "   ");
        ScopedEnv app("APPDATA", "/srv/app");
        EXPECT_EQ(rt::operator_token_path(), fs::path("/srv/app/com.torvelin42.quarnvale/operator-token"));
    }
    {
        ScopedEnv over("QUARNVALE_OPERATOR_TOKEN_FILE", " /tmp/x token");
        EXPECT_EQ(rt::operator_token_path(), fs::path(" /tmp/x token"));
    }
    ScopedEnv over("QUARNVALE_OPERATOR_TOKEN_FILE", std::nullopt);
    ScopedEnv app("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(rt::operator_token_path(), fs::path("/home/op/.config/com.torvelin42.quarnvale/operator-token"));
}

TEST(TokenPath, TemporaryFileSitsBesideTheTarget) {
    struct Case {
        const char* token;
        const char* tmp;
    };
    const Case cases[] = {
        {"/a/operator-token", "/a/operator-token.quarnvale-tmp"},
        {"/a/token.txt", "/a/token.quarnvale-tmp"},
        // Never the token file itself, which would then be written in place.
        {"/a/token.quarnvale-tmp", "/a/token.quarnvale-tmp.quarnvale-tmp"},
        {"/a/token.QUARNVALE-TMP", "/a/token.quarnvale-tmp"},  // another name where names differ in case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(rt::operator_token_temp_path(c.token), fs::path(c.tmp));
    }
}

TEST_F(TokenFixture, StoresExactlyTheTrimmedTokenOwnerOnly) {
    ASSERT_TRUE(rt::save_operator_token_file(path, "  word\r\n"));
    EXPECT_EQ(slurp(path), "word");
    EXPECT_EQ(rt::read_operator_token(path), "word");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(rt::operator_token_temp_path(path)));
    EXPECT_TRUE(rt::operator_token_configured());
}

TEST_F(TokenFixture, RefusesBadTokensInOrder) {
    struct Case {
        std::string token;
        const char* error;  // nullptr: stored
    } cases[] = {
        {"", "the operator token is empty"},
        {" \t\n ", "the operator token is empty"},
        {std::string(2048, 'a'), nullptr},
        {"  " + std::string(2048, 'b') + "\n", nullptr},
        {std::string(2049, 'a'), "the operator token is too long"},
        {std::string(2049, 'a') + "x\ny", "the operator token is too long"},
        {"two\nwords", "the operator token contains invalid characters"},
        {"two\rwords", "the operator token contains invalid characters"},
        {std::string("nul\0byte", 8), "the operator token contains invalid characters"},
        {"tab\tinside", nullptr},
        {"\xE2\x9C\x93 unicode", nullptr},
    };
    for (const auto& c : cases) {
        auto r = rt::save_operator_token_file(path, c.token);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.token.substr(0, 20);
        } else {
            ASSERT_FALSE(r) << c.token.substr(0, 20);
            EXPECT_EQ(r.error(), qv::ServiceError::token_store(c.error));
        }
    }
}

TEST_F(TokenFixture, ReadingFindsNoTokenInBlankOrInvalidFiles) {
    EXPECT_EQ(rt::read_operator_token(path), std::nullopt);
    fs::create_directories(path.parent_path());
    std::ofstream(path) << " \n\t ";
    EXPECT_EQ(rt::read_operator_token(path), std::nullopt);
    EXPECT_FALSE(rt::operator_token_configured());
    std::ofstream(path, std::ios::trunc) << "tok\xFF";
    EXPECT_EQ(rt::read_operator_token(path), std::nullopt);
}

TEST_F(TokenFixture, SeedingWritesOnlyWhenNothingIsStored) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "   ";
    auto first = rt::seed_operator_token("fresh");
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    EXPECT_EQ(slurp(path), "fresh");
    auto second = rt::seed_operator_token("other");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(slurp(path), "fresh");
    fs::remove(path);
    auto blank = rt::seed_operator_token("  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), qv::ServiceError::token_store("the operator token is empty"));
}

TEST_F(TokenFixture, ATokenSavedWhileASeedRunsIsKept) {
    // The token file is a FIFO, so the seed's read waits until the test closes the writing end:
    // the operator saves after the seed has begun reading and before it has decided.
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto seeded = std::async(std::launch::async, [] { return rt::seed_operator_token("from-distro"); });
    int writer = -1;  // opening without a reader fails, so success means the seed is reading
    for (int i = 0; i < 10000 && writer < 0; ++i) {
        writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(writer, 0) << "the seed never opened the token file";
    auto saved = std::async(std::launch::async, [this] { return rt::save_operator_token_file(path, "from-operator"); });
    // A save that does not wait for the seed is done at once; one that waits stays blocked.
    saved.wait_for(std::chrono::milliseconds(200));
    ::close(writer);  // the seed reads nothing: no token was stored when it looked
    auto seed = seeded.get();
    ASSERT_TRUE(seed.has_value());
    EXPECT_TRUE(*seed);
    EXPECT_TRUE(saved.get().has_value());
    EXPECT_EQ(slurp(path), "from-operator");
}

TEST_F(TokenFixture, FailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
    // A non-empty folder in the target's place cannot be renamed over.
    fs::create_directories(path / "inside");
    auto r = rt::save_operator_token_file(path, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qv::ServiceError::token_store("the operator token file cannot be finalized"));
    EXPECT_FALSE(fs::exists(rt::operator_token_temp_path(path)));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(TokenFixture, FolderThatCannotBeCreatedIsReported) {
    fs::create_directories(dir.path());
    std::ofstream(dir.path() / "cfg") << "a file where the folder should be";
    auto r = rt::save_operator_token_file(path, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qv::ServiceError::token_store("the operator token storage directory cannot be created"));
}

TEST_F(TokenFixture, ALinkInTheTemporaryFilesPlaceIsNotWrittenThrough) {
    fs::create_directories(path.parent_path());
    fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, rt::operator_token_temp_path(path));
    auto r = rt::save_operator_token_file(path, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qv::ServiceError::token_store("the operator token file cannot be written"));
    EXPECT_EQ(slurp(victim), "keep");
}

// A token folder that another account could change, or holds, is not used: a token planted there
// is not read, and a save neither writes the operator's token there nor changes what is there.
TEST_F(TokenFixture, ATokenFolderThatOthersMayChangeIsNotUsed) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // 0: the user's
        std::string error;
    };
    const std::string at = path.parent_path().string();
    const std::string me = std::to_string(::geteuid());
    const Case cases[] = {
        {"a folder that all may write", 0777, 0,
         "the group and other accounts may write to " + at + "; run chmod go-w " + at},
        {"a folder made under umask 002", 0775, 0, "the group may write to " + at + "; run chmod g-w " + at},
        {"another account's folder", 0700, 4242,
         at + " belongs to another account (uid 4242); choose a folder of your own, or as root run chown " + me + " " + at},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && ::geteuid() != 0) continue;  // only root can give a folder away
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::trunc) << "planted";
        ::chmod(path.parent_path().c_str(), c.mode);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(path.parent_path().c_str(), c.owner, c.owner), 0);
        }
        EXPECT_EQ(rt::read_operator_token(path), std::nullopt);
        EXPECT_FALSE(rt::operator_token_configured());
        auto r = rt::save_operator_token_file(path, "the operator's");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), qv::ServiceError::token_store("the operator token storage directory is not used: " + c.error));
        EXPECT_EQ(slurp(path), "planted");
        EXPECT_EQ(mode_of(path.parent_path()), c.mode);
        ::chown(path.parent_path().c_str(), ::geteuid(), ::getegid());
        fs::remove_all(path.parent_path());
    }
}

TEST(TokenChoice, PrefersTheStoredToken) {
    auto distro_error = qv::ServiceError::setup("wsl step failed: x");
    struct Case {
        std::optional<std::string> stored;
        qv::ServiceResult<std::string> distro;
        qv::ServiceResult<std::string> expected;
    } cases[] = {
        {"stored", qv::unexpected(distro_error), std::string("stored")},
        {"stored", std::string("distro"), std::string("stored")},
        {std::nullopt, qv::unexpected(distro_error), qv::unexpected(distro_error)},
        {std::nullopt, std::string("  distro \n"), std::string("distro")},
        {std::nullopt, std::string(" \n"),
         qv::unexpected(qv::ServiceError::token_store(
             "no operator token is available (none is stored locally and the distro read returned nothing)"))},
    };
    for (const auto& c : cases) {
        auto r = rt::choose_operator_token(c.stored, c.distro);
        ASSERT_EQ(r.has_value(), c.expected.has_value());
        if (r) EXPECT_EQ(*r, *c.expected);
        else EXPECT_EQ(r.error(), c.expected.error());
    }
}
