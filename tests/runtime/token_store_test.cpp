#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <vector>

#include "adapter/runtime/token_store.hpp"
#include "as_account.hpp"
#include "fake_wsl_env.hpp"
#include "folder_swapper.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/file_lock.hpp"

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

    // The names in the token's folder besides the token file and its lock.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path.parent_path()))
            if (e.path() != path && e.path() != rt::operator_token_lock_path(path)) names.push_back(e.path().filename());
        return names;
    }
};

// The process-wide clock, whose pauses pass at once; the first one runs `on_pause`, as something
// that happens while a caller waits.
class PauseHook final : public qv::platform::Clock {
public:
    explicit PauseHook(std::function<void()> on_pause) : on_pause_(std::move(on_pause)) {}
    qv::platform::TimePoint now() override { return std::chrono::steady_clock::now() + slept; }
    void sleep_for(qv::platform::Duration d) override {
        slept += d;
        if (auto f = std::exchange(on_pause_, nullptr)) f();
    }
    qv::platform::Duration to_real(qv::platform::Duration d) override { return d; }
    qv::platform::Duration slept{0};

private:
    std::function<void()> on_pause_;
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

// What a save's clean-up takes for a temporary file of a cut save: its own names and the one name
// that saves of earlier versions shared, never the token file, its lock or another file.
TEST(TokenPath, TemporaryNamesBesideTheTarget) {
    struct Case {
        const char* token;
        const char* name;
        bool temporary;
    };
    const Case cases[] = {
        {"/a/operator-token", "operator-token.0123456789abcdef.quarnvale-tmp", true},
        {"/a/operator-token", "operator-token.quarnvale-tmp", true},
        {"/a/operator-token", "operator-token", false},
        {"/a/operator-token", "operator-token.lock", false},
        {"/a/operator-token", "operator-token.0123456789ABCDEF.quarnvale-tmp", false},
        {"/a/operator-token", "operator-token.0123456789abcde.quarnvale-tmp", false},
        {"/a/operator-token", "other-token.0123456789abcdef.quarnvale-tmp", false},
        {"/a/token.txt", "token.quarnvale-tmp", true},
        {"/a/token.txt", "token.txt.0123456789abcdef.quarnvale-tmp", true},
        // Never the token file itself.
        {"/a/token.quarnvale-tmp", "token.quarnvale-tmp", false},
        {"/a/token.quarnvale-tmp", "token.quarnvale-tmp.quarnvale-tmp", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.token) + " " + c.name);
        EXPECT_EQ(rt::is_operator_token_temp_name(c.token, c.name), c.temporary);
    }
    EXPECT_EQ(rt::operator_token_lock_path("/a/token.txt"), fs::path("/a/token.txt.lock"));
}

TEST_F(TokenFixture, StoresExactlyTheTrimmedTokenOwnerOnly) {
    ASSERT_TRUE(rt::save_operator_token_file(path, "  word\r\n"));
    EXPECT_EQ(slurp(path), "word");
    EXPECT_EQ(rt::read_operator_token(path), "word");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(rt::operator_token_lock_path(path)), 0600u);
    EXPECT_EQ(beside(), std::vector<std::string>{});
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

// A seed writes only where surely no token is stored: nothing at the file's name, or a blank or
// invalid token there. A file that is there but cannot be read may hold the operator's token: it is
// left as it is, and the seed says why it stored nothing. Mode bits bind no root: as root the seed
// runs as another account, which owns the token's folder.
TEST_F(TokenFixture, SeedingWritesOnlyWhereSurelyNoTokenIsStored) {
    const std::string too_large(64 * 1024 + 1, 't');
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string outcome;  // "seeded", or the seed's error
        std::string kept;     // what the file holds after a seed that did not write
    };
    const Case cases[] = {
        {"nothing at the name", [] {}, "seeded", ""},
        {"a blank file", [&] { std::ofstream(path) << " \n"; }, "seeded", ""},
        {"a file that is no UTF-8", [&] { std::ofstream(path) << "tok\xFF"; }, "seeded", ""},
        {"the operator's token in a file the user may not read",
         [&] {
             std::ofstream(path) << "the operator's";
             ::chmod(path.c_str(), 0200);
         },
         "could not store the operator token: the operator token file cannot be read (PermissionDenied)", "the operator's"},
        {"a file larger than a token file can be", [&] { std::ofstream(path) << too_large; },
         "could not store the operator token: the operator token file cannot be read (it is larger than 64 KiB)", too_large},
    };
    constexpr uid_t kUser = 4242;
    const bool as_root = ::geteuid() == 0;
    if (as_root) ::chmod(dir.path().c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path.parent_path());
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0700);
        c.plant();
        if (as_root) {
            for (const auto& p : {path.parent_path(), path}) {
                if (fs::exists(p)) {
                    ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
                }
            }
        }
        auto seed = [] {
            auto r = rt::seed_operator_token("from-distro");
            return r ? std::string(*r ? "seeded" : "a token is stored") : qv::service_error_text(r.error());
        };
        EXPECT_EQ(as_root ? qv::peers::as_account(kUser, seed) : seed(), c.outcome);
        // What the seed left is read back whatever mode the case gave the file.
        if (fs::exists(path)) ::chmod(path.c_str(), 0600);
        const std::string held = slurp(path);
        EXPECT_TRUE(held == (c.outcome == "seeded" ? "from-distro" : c.kept)) << held.substr(0, 40);
    }
}

// A name that names no file (the override ending in a separator) is said to be one, before anything
// is made for it.
TEST_F(TokenFixture, ANameThatNamesNoFileIsSaidToBeOne) {
    const fs::path no_name = path.parent_path() / "";
    ScopedEnv over("QUARNVALE_OPERATOR_TOKEN_FILE", no_name.string());
    const std::string error = "could not store the operator token: the operator token file cannot be written (" +
                              no_name.string() +
                              " is not a file name that the system takes; set QUARNVALE_OPERATOR_TOKEN_FILE to another)";
    auto saved = rt::save_operator_token_file(no_name, "tok");
    EXPECT_EQ(saved ? std::string("saved") : qv::service_error_text(saved.error()), error);
    auto seeded = rt::seed_operator_token("tok");
    EXPECT_EQ(seeded ? std::string("seeded") : qv::service_error_text(seeded.error()), error);
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

// A seed that found no token waits for the lock while another process saves the operator's token
// under it: the seed decides from what it reads under the lock, and keeps that token.
TEST_F(TokenFixture, ATokenSavedWhileASeedWaitsIsKept) {
    fs::create_directories(path.parent_path());
    qv::platform::FileLock other;
    std::error_code ec;
    ASSERT_EQ(other.try_lock(rt::operator_token_lock_path(path), ec), qv::platform::LockResult::Taken) << ec.message();
    auto hook = std::make_shared<PauseHook>([&] {
        std::ofstream(path) << "from-operator";
        other.unlock();
    });
    qv::ServiceResult<bool> seed = false;
    {
        qv::platform::ScopedClock use(hook);
        seed = rt::seed_operator_token("from-distro");
    }
    ASSERT_TRUE(seed.has_value()) << qv::service_error_text(seed.error());
    EXPECT_FALSE(*seed);
    EXPECT_EQ(slurp(path), "from-operator");
}

// A lock that cannot be had fails a save after a bounded wait, or at once for something planted at
// its name; nothing is written. A seed with a token stored needs no lock.
TEST_F(TokenFixture, ALockThatCannotBeHadFailsTheSave) {
    ASSERT_TRUE(rt::save_operator_token_file(path, "before"));
    const fs::path lock = rt::operator_token_lock_path(path);
    qv::platform::FileLock holder;
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;
    };
    std::vector<Case> cases = {
        {"another process holds it",
         [&] {
             std::error_code ec;
             ASSERT_EQ(holder.try_lock(lock, ec), qv::platform::LockResult::Taken) << ec.message();
         },
         "could not store the operator token: the operator token file is busy: another Quarnvale process holds it; "
         "try again"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "could not store the operator token: the operator token file cannot be locked (" + lock.string() +
             " is not a regular file; remove it)"},
        {"a link", [&] { fs::create_symlink(dir.path() / "elsewhere", lock); },
         "could not store the operator token: the operator token file cannot be locked (" + lock.string() +
             " is a link; remove it)"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another account's file",
                         [&] {
                             std::ofstream(lock) << "";
                             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                         },
                         "could not store the operator token: the operator token file cannot be locked (" +
                             lock.string() + " belongs to another account (uid 65534); remove it)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(lock);
        c.plant();
        auto clock = std::make_shared<qv::platform::VirtualClock>();
        qv::ServiceStatus saved;
        qv::ServiceResult<bool> seeded = true;
        {
            qv::platform::ScopedClock use(clock);
            saved = rt::save_operator_token_file(path, "after");
            seeded = rt::seed_operator_token("seeded");
        }
        EXPECT_EQ(saved ? std::string("saved") : qv::service_error_text(saved.error()), c.error);
        EXPECT_LE(clock->total_slept(), std::chrono::seconds(5));
        ASSERT_TRUE(seeded.has_value()) << qv::service_error_text(seeded.error());
        EXPECT_FALSE(*seeded);
        holder.unlock();
        EXPECT_EQ(slurp(path), "before");
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    }
}

// Only a plain file of the user's with one name is read as the token, opened without following a
// link and without waiting on what stands there; anything else is no token, and a save names it
// and leaves it as it is rather than writing through it or over it.
TEST_F(TokenFixture, WhatStandsAtTheTokensNameIsNamedAndKept) {
    const fs::path target = dir.path() / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string fault;  // what the save says stands there
        bool needs_root = false;
    };
    const std::string at = path.string();
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(path / "inside"); }, at + " is not a regular file; remove it"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, at + " is not a regular file; remove it"},
        {"a link to a token", [&] { fs::create_symlink(target, path); }, at + " is a link; remove it"},
        {"a file with another name too", [&] { fs::create_hard_link(target, path); },
         at + " has another name too; run cp -p " + at + " " + at + ".copy, then mv " + at + ".copy " + at},
        {"a file that others may write",
         [&] {
             std::ofstream(path) << "theirs";
             ::chmod(path.c_str(), 0666);
         },
         "other accounts may write to " + at + "; run chmod go-w " + at},
        {"another account's file",
         [&] {
             std::ofstream(path) << "theirs";
             ::chmod(path.c_str(), 0644);
             ASSERT_EQ(::chown(path.c_str(), 4343, 4343), 0);
         },
         at + " belongs to another account (uid 4343); remove it", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        fs::remove_all(path.parent_path());
        fs::create_directories(path.parent_path());
        std::ofstream(target, std::ios::trunc) << "theirs";
        c.plant();
        const auto type = fs::symlink_status(path).type();
        // Bounded, so that an open that waits on a FIFO fails the test instead of hanging it.
        auto read = std::async(std::launch::async, [&] { return rt::read_operator_token(path); });
        if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a waiting open go
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "the read waited on what stands at the token's name";
        }
        EXPECT_EQ(read.get(), std::nullopt);
        auto saved = rt::save_operator_token_file(path, "tok");
        EXPECT_EQ(saved ? std::string("saved") : qv::service_error_text(saved.error()),
                  "could not store the operator token: the operator token file cannot be written (" + c.fault + ")");
        auto seeded = rt::seed_operator_token("seeded");
        EXPECT_EQ(seeded ? std::string("seeded") : qv::service_error_text(seeded.error()),
                  "could not store the operator token: the operator token file cannot be read (" + c.fault + ")");
        EXPECT_EQ(fs::symlink_status(path).type(), type);
        EXPECT_EQ(slurp(target), "theirs");
        EXPECT_EQ(beside(), std::vector<std::string>{});
    }
}

// With no folder of the user's known (no APPDATA, XDG_CONFIG_HOME or HOME, and no account entry) the
// token lies in a folder named after the account in the temporary folder. While that folder is
// missing, another account renames a folder of its own, with a token in it, in and out of its name:
// the token is never read as the operator's, whatever the timing.
TEST(TokenAsAnotherAccount, ATokenPlantedAtTheFoldersNameIsNeverRead) {
    if (!qv::peers::can_act_as_another_account()) GTEST_SKIP() << "only root can act as another account";
    constexpr unsigned kUser = 4242, kOther = 4343;
    TempDir base;
    ::chmod(base.path().c_str(), 0755);
    const fs::path tmp = base.path() / "tmp";
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 01777);
    const fs::path theirs = tmp / "theirs";
    fs::create_directories(theirs / "com.torvelin42.quarnvale");
    std::ofstream(theirs / "com.torvelin42.quarnvale" / "operator-token") << "planted";
    for (const auto& p : {theirs, theirs / "com.torvelin42.quarnvale", theirs / "com.torvelin42.quarnvale" / "operator-token"}) {
        ::chmod(p.c_str(), fs::is_directory(p) ? 0755 : 0644);
        ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
    }
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    ScopedEnv appdata("APPDATA", std::nullopt), xdg("XDG_CONFIG_HOME", std::nullopt), home("HOME", std::nullopt),
        file("QUARNVALE_OPERATOR_TOKEN_FILE", std::nullopt);
    qv::peers::FolderSwapper swapper({kOther, kOther}, theirs, tmp / ("quarnvale-" + std::to_string(kUser)));
    const auto seen = swapper.race(
        kUser, [] { return rt::read_operator_token(rt::operator_token_path()) == std::optional<std::string>("planted"); });
    EXPECT_GT(swapper.wait(), 0) << "the other account never planted its folder";
    ASSERT_TRUE(seen) << "the reader did not finish";
    EXPECT_EQ(seen->planted, 0) << seen->text();
    EXPECT_GE(seen->overlapped, qv::peers::kRaceFloor) << "too few reads met the planted folder: " << seen->text();
    std::printf("%s\n", seen->text().c_str());
}

// Another account's entry at a name of the program's own is never taken over, however the variables
// that lead there are written (a trailing or doubled separator, a link on the way): it is named with
// its owner and a way out that needs nothing of it, and where the user may not remove it (a sticky
// temporary folder) removal is not advised. Nothing there changes.
TEST(TokenAsAnotherAccount, AnotherAccountsEntryAtANameOfOursIsNeverTakenOver) {
    if (!qv::peers::can_act_as_another_account()) GTEST_SKIP() << "only root can act as another account";
    constexpr unsigned kUser = 4242, kOther = 4343;
    TempDir base;
    ::chmod(base.path().c_str(), 0755);
    const fs::path root = fs::canonical(base.path()), tmp = root / "tmp", conf = root / "conf";
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 01777);
    fs::create_directories(conf);
    ::chmod(conf.c_str(), 0700);
    ASSERT_EQ(::chown(conf.c_str(), kUser, kUser), 0);
    fs::create_directory_symlink(tmp, root / "tmp-link");
    fs::create_directory_symlink(conf, root / "conf-link");
    const fs::path ours = tmp / ("quarnvale-" + std::to_string(kUser)), program = conf / "com.torvelin42.quarnvale";
    auto give_away = [](const fs::path& p) { return ::chown(p.c_str(), kOther, kOther) == 0; };
    auto folder_at = [&](const fs::path& p) {
        return [&, p] {
            fs::create_directory(p);
            ASSERT_TRUE(give_away(p));
        };
    };
    const std::string from_temp = "set XDG_CONFIG_HOME or HOME, or TMPDIR, to a folder of your own";
    const std::string their_folder = ours.string() + " belongs to another account (uid 4343); " + from_temp;
    const std::string their_file = ours.string() + " is not a folder and belongs to another account (uid 4343); " + from_temp;
    struct Case {
        const char* name;
        std::string tmpdir;
        std::optional<std::string> xdg;
        fs::path at;
        std::function<void()> plant;
        std::string refusal;
    };
    const Case cases[] = {
        {"a folder, TMPDIR as it is", tmp.string(), std::nullopt, ours, folder_at(ours), their_folder},
        {"a folder, TMPDIR with a trailing separator", tmp.string() + "/", std::nullopt, ours, folder_at(ours), their_folder},
        {"a folder, TMPDIR with doubled separators", tmp.string() + "//", std::nullopt, ours, folder_at(ours), their_folder},
        {"a folder, TMPDIR through a link", (root / "tmp-link").string(), std::nullopt, ours, folder_at(ours), their_folder},
        {"a FIFO", tmp.string(), std::nullopt, ours,
         [&] {
             ASSERT_EQ(::mkfifo(ours.c_str(), 0644), 0);
             ASSERT_TRUE(give_away(ours));
         },
         their_file},
        {"a plain file", tmp.string(), std::nullopt, ours,
         [&] {
             std::ofstream(ours) << "theirs";
             ASSERT_TRUE(give_away(ours));
         },
         their_file},
        {"the program's folder, XDG_CONFIG_HOME through a link", tmp.string(), (root / "conf-link").string(), program,
         folder_at(program),
         program.string() + " belongs to another account (uid 4343); remove it, or set XDG_CONFIG_HOME or HOME to a "
                            "folder of your own"},
    };
    ScopedEnv appdata("APPDATA", std::nullopt), home("HOME", std::nullopt),
        file("QUARNVALE_OPERATOR_TOKEN_FILE", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(ours);
        fs::remove_all(program);
        c.plant();
        ScopedEnv tmpdir("TMPDIR", c.tmpdir), xdg("XDG_CONFIG_HOME", c.xdg);
        const auto seen = qv::peers::as_account(kUser, [] {
            auto r = rt::save_operator_token_file(rt::operator_token_path(), "tok");
            return r ? std::string("saved") : qv::service_error_text(r.error());
        });
        EXPECT_EQ(seen, "could not store the operator token: the operator token storage directory is not used: " + c.refusal);
        struct stat st {};
        ASSERT_EQ(::lstat(c.at.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOther);
        EXPECT_FALSE(fs::exists(c.at / "com.torvelin42.quarnvale"));
    }
}

TEST_F(TokenFixture, FolderThatCannotBeCreatedIsReported) {
    fs::create_directories(dir.path());
    std::ofstream(dir.path() / "cfg") << "a file where the folder should be";
    auto r = rt::save_operator_token_file(path, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qv::ServiceError::token_store("the operator token storage directory cannot be created (NotADirectory)"));
}

// What saves cut short left beside the token (files and links at temporary names, of this version
// and of earlier ones) goes with the next save; a link goes itself, and what it reaches stays.
TEST_F(TokenFixture, TheNextSaveRemovesWhatCutSavesLeft) {
    fs::create_directories(path.parent_path());
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep";
    std::ofstream(path.string() + ".00000000deadbeef.quarnvale-tmp") << "half a tok";
    fs::create_symlink(victim, path.string() + ".0123456789abcdef.quarnvale-tmp");
    fs::create_symlink(victim, path.string() + ".quarnvale-tmp");
    std::ofstream(path.string() + ".backup") << "the operator's own";
    ASSERT_TRUE(rt::save_operator_token_file(path, "tok"));
    EXPECT_EQ(slurp(path), "tok");
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(beside(), std::vector<std::string>{"operator-token.backup"});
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
