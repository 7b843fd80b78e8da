// Per-user protection against a real Secret Service (run under tests/peers/with_keyring.sh), and
// without one (the NoSecretService cases, run with an unreachable session bus).
#include "peers/as_account.hpp"
#include "peers/child_wait.hpp"
#include "peers/fake_wsl_env.hpp"
#include "peers/keyring_control.hpp"
#include "platform/system/file_lock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/protect.hpp"
#include "platform/system/protect_lock_linux.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using qv::platform::open_for_user;
using qv::platform::ProtectFailure;
using qv::platform::seal_for_user;

bool keyring_run() { return std::getenv("QV_EXPECT_NO_SECRET_SERVICE") == nullptr; }

// Removing the items stands for a keyring that was reset, or a store copied from another account.
void forget_wrapping_key() { ASSERT_EQ(qv::test::forget_wrapping_keys(), ""); }

bool locked_run() { return std::getenv("QV_LOCKED_KEYRING_RUN") != nullptr; }

// The user's lock for making the first key, where the program finds it (with_keyring.sh sees to a
// /run/user/<uid> of the user's own, so that it is never made in the home folder).
std::filesystem::path creation_lock() {
    const passwd* pw = ::getpwuid(::geteuid());
    const auto folder = qv::platform::wrapping_key_lock_folder(::geteuid(), "/run/user", pw != nullptr ? pw->pw_dir : "");
    return folder ? *folder / "device-key-wrapping.lock" : std::filesystem::path();
}

const std::string kSecret = "-----BEGIN PRIVATE KEY-----\r\nMIGHAgEAMBMGByqGSM49\r\n-----END PRIVATE KEY-----\r\n";

// The lock's place depends on the user alone: the session folder counts only as the system makes it
// (the user's own, mode 0700, not a link); otherwise the password database's home folder decides.
TEST(WrappingKeyLock, ItsPlaceIsTheUsersAlone) {
    namespace fs = std::filesystem;
    const qv::peers::TempDir scratch;
    const fs::path root = scratch.path() / "run";
    fs::create_directories(root);
    const unsigned me = ::geteuid(), other = me + 1000;
    auto folder = [&](unsigned uid, fs::perms mode) {
        const fs::path p = root / std::to_string(uid);
        fs::create_directory(p);
        fs::permissions(p, mode, fs::perm_options::replace);
    };
    const fs::path home = "/home/someone";
    const fs::path in_home = home / ".config" / "com.torvelin42.quarnvale";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        unsigned uid;
        fs::path home;
        std::optional<fs::path> place;
    };
    const Case cases[] = {
        {"no runtime folder", [] {}, me, home, in_home},
        {"the user's own, mode 0700", [&] { folder(me, fs::perms::owner_all); }, me,
         home, root / std::to_string(me) / "com.torvelin42.quarnvale"},
        {"someone else's", [&] { folder(other, fs::perms::owner_all); }, other, home, in_home},
        {"mode 0755", [&] { folder(me, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec); },
         me, home, in_home},
        {"a link to a good folder",
         [&] {
             folder(other, fs::perms::owner_all);
             fs::create_directory_symlink(root / std::to_string(other), root / std::to_string(me));
         },
         me, home, in_home},
        {"no runtime folder and no home", [] {}, me, "", std::nullopt},
        {"no runtime folder and a relative home", [] {}, me, "home/someone", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
        c.arrange();
        EXPECT_EQ(qv::platform::wrapping_key_lock_folder(c.uid, root, c.home), c.place);
    }
}

// Where the lock is made for an account that is not root, acted by nobody: the session folder, else
// the account's home folder; where that is missing or not writable, HOME when it is a folder of the
// account's own that others cannot change. What fails names each folder with the system's reason.
TEST(WrappingKeyLock, WithoutASessionFolderHomeServesWhenTheAccountsHomeCannot) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    const auto me = qv::peers::kNobody;
    const qv::peers::TempDir scratch;
    const fs::path root = scratch.path();
    auto folder = [&](const fs::path& p, unsigned owner, fs::perms mode) {
        fs::create_directories(p);
        ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
        fs::permissions(p, mode, fs::perm_options::replace);
    };
    const auto open = fs::perms::all, own = fs::perms::owner_all;
    const auto shared = own | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    folder(root, 0, shared);
    folder(root / "run", 0, shared);
    folder(root / "sbin", 0, shared);  // as /usr/sbin, the home of some system accounts
    folder(root / "home", me.uid, own);
    folder(root / "env-own", me.uid, own);
    folder(root / "env-others", 12345, shared);
    folder(root / "env-open", me.uid, open);
    folder(root / "open", 0, open);
    folder(root / "open" / "env", me.uid, own);
    folder(root / "env-fixed", me.uid, own);
    folder(root / "env-fixed" / ".config", 0, shared);
    const std::string sub = "/.config/com.torvelin42.quarnvale";
    const std::string cannot = "the device-key protection lock could not be taken: ";
    const std::string not_used = " is not used: it is not a folder of this user's own that others cannot change";
    const std::string r = root.string();
    struct Case {
        const char* name;
        bool session;  // <runtime root>/<uid> of the account's own, mode 0700
        fs::path passwd_home;
        std::optional<fs::path> home;
        std::string outcome;  // "folder <path>" or "failure <text>"
    };
    const Case cases[] = {
        {"the session folder", true, root / "sbin", root / "env-own",
         "folder " + r + "/run/65534/com.torvelin42.quarnvale"},
        {"the account's home", false, root / "home", root / "env-own", "folder " + r + "/home" + sub},
        {"the account's home is missing", false, root / "nonexistent", root / "env-own", "folder " + r + "/env-own" + sub},
        {"the account's home is not writable", false, root / "sbin", root / "env-own", "folder " + r + "/env-own" + sub},
        {"no home in the account", false, "", root / "env-own", "folder " + r + "/env-own" + sub},
        {"HOME of another account", false, root / "sbin", root / "env-others",
         "failure " + cannot + r + "/sbin" + sub + ": Permission denied; HOME " + r + "/env-others" + not_used},
        {"HOME open to others", false, root / "sbin", root / "env-open",
         "failure " + cannot + r + "/sbin" + sub + ": Permission denied; HOME " + r + "/env-open" + not_used},
        {"HOME below a folder open to others", false, root / "nonexistent", root / "open" / "env",
         "failure " + cannot + r + "/nonexistent: No such file or directory; HOME " + r + "/open/env" + not_used},
        {"HOME that cannot hold it either", false, root / "sbin", root / "env-fixed",
         "failure " + cannot + r + "/sbin" + sub + ": Permission denied; " + r + "/env-fixed" + sub + ": Permission denied"},
        {"HOME is the account's home, with a final slash", false, root / "sbin", root / "sbin" / "",
         "failure " + cannot + r + "/sbin" + sub + ": Permission denied"},
        {"no HOME", false, root / "sbin", std::nullopt, "failure " + cannot + r + "/sbin" + sub + ": Permission denied"},
        {"a relative HOME", false, root / "sbin", fs::path("env-own"),
         "failure " + cannot + r + "/sbin" + sub + ": Permission denied"},
        {"no home anywhere", false, "", std::nullopt,
         "failure the device-key protection lock has no place: this user has no home folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "run" / "65534");
        fs::remove_all(root / "home" / ".config");
        fs::remove_all(root / "env-own" / ".config");
        if (c.session) folder(root / "run" / "65534", me.uid, own);
        auto outcome = qv::peers::as_account(me, [&] {
            const auto place = qv::platform::make_wrapping_key_lock_folder(me.uid, root / "run", c.passwd_home, c.home);
            if (!place.folder) return "failure " + place.failure;
            // Made, and the user's alone.
            struct stat st {};
            const bool made = ::stat(place.folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == me.uid &&
                              (st.st_mode & 0777) == 0700;
            return (made ? "folder " : "not made ") + place.folder->string();
        });
        ASSERT_TRUE(outcome) << "the child as nobody did not finish";
        EXPECT_EQ(*outcome, c.outcome);
    }
}

TEST(Protect, SealsAndOpensForTheSameUser) {
    if (!keyring_run() || locked_run()) GTEST_SKIP();
    auto a = seal_for_user(kSecret);
    auto b = seal_for_user(kSecret);
    ASSERT_TRUE(a.ok) << a.error.text;
    ASSERT_TRUE(b.ok) << b.error.text;
    EXPECT_NE(a.bytes, b.bytes) << "every seal draws a fresh nonce";
    EXPECT_EQ(a.bytes.find("MIGH"), std::string::npos);
    for (const auto* sealed : {&a, &b}) {
        auto opened = open_for_user(sealed->bytes);
        ASSERT_TRUE(opened.ok) << opened.error.text;
        EXPECT_EQ(opened.bytes, kSecret);
    }
    auto empty = seal_for_user("");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(open_for_user(empty.bytes).bytes, "");
}

TEST(Protect, RefusesAlteredOrForeignData) {
    if (!keyring_run() || locked_run()) GTEST_SKIP();
    auto sealed = seal_for_user(kSecret);
    ASSERT_TRUE(sealed.ok) << sealed.error.text;
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string flipped = sealed.bytes;
    flipped[flipped.size() / 2] ^= 0x01;
    const Case cases[] = {
        {"one bit flipped", flipped},
        {"tag cut off", sealed.bytes.substr(0, sealed.bytes.size() - 16)},
        {"shorter than nonce and tag", sealed.bytes.substr(0, 27)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        auto r = open_for_user(c.bytes);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.kind, ProtectFailure::Refused) << c.name;
        EXPECT_TRUE(r.bytes.empty()) << c.name;
    }

    // Without the wrapping key (a reset keyring, another account's store) nothing opens, and the
    // next seal makes a new key under which the old data stays closed.
    forget_wrapping_key();
    auto orphan = open_for_user(sealed.bytes);
    EXPECT_FALSE(orphan.ok);
    EXPECT_EQ(orphan.error.kind, ProtectFailure::Refused);
    EXPECT_EQ(orphan.error.text, "this user's keyring holds no device-key protection key");
    auto fresh = seal_for_user(kSecret);
    ASSERT_TRUE(fresh.ok) << fresh.error.text;
    EXPECT_TRUE(open_for_user(fresh.bytes).ok);
    EXPECT_EQ(open_for_user(sealed.bytes).error.kind, ProtectFailure::Refused);
}

// A wrapping key that is there but unreadable is neither "no key" (a new one would leave every
// secret sealed before closed) nor a reason to pair again: sealing and opening both name the damaged
// item, by the label it carries, and nothing else is stored.
TEST(Protect, ADamagedKeyIsNamedAndNeverReplaced) {
    if (!keyring_run() || locked_run()) GTEST_SKIP();
    forget_wrapping_key();
    auto sealed = seal_for_user(kSecret);
    ASSERT_TRUE(sealed.ok) << sealed.error.text;
    struct Case {
        const char* label;
        const char* secret;
    };
    const Case cases[] = {{"Quarnvale device-key wrapping key", "not hex at all"},
                          {"Quarnvale Desktop device key protection", "0123"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        forget_wrapping_key();
        ASSERT_EQ(qv::test::store_wrapping_key_item(c.label, c.secret), "");
        const std::string text = std::string("the keyring item \"") + c.label + "\" is damaged";
        for (const auto& r : {open_for_user(sealed.bytes), seal_for_user(kSecret)}) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error.kind, ProtectFailure::KeyDamaged);
            EXPECT_EQ(r.error.text, text);
        }
        EXPECT_EQ(qv::test::wrapping_key_count(), 1);
    }
    forget_wrapping_key();
}

// One child of the race below: waits until its standard input closes, so that all start at once,
// then seals and leaves the sealed bytes in its output file.
TEST(SealChild, SealsWhenReleased) {
    const char* out = std::getenv("QV_SEAL_CHILD_OUT");
    if (out == nullptr) GTEST_SKIP();
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    auto sealed = seal_for_user(kSecret);
    ASSERT_TRUE(sealed.ok) << sealed.error.text;
    std::ofstream(out, std::ios::binary) << sealed.bytes;
}

// Processes that seal their first secret at the same moment make one wrapping key between them,
// whatever their environments, and every secret sealed opens with it. Without one lock for all of
// them one process's key replaces the other's.
TEST(Protect, ProcessesRacingForTheFirstKeyShareOne) {
    if (!keyring_run() || locked_run()) GTEST_SKIP();
    namespace fs = std::filesystem;
    const qv::peers::TempDir scratch;
    const fs::path dir = scratch.path() / "race";
    constexpr int kRounds = 16;
    constexpr int kChildren = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        forget_wrapping_key();
        fs::create_directories(dir);
        int release[2];
        ASSERT_EQ(::pipe(release), 0);
        std::vector<pid_t> children;
        std::vector<fs::path> outputs;
        for (int i = 0; i < kChildren; ++i) {
            outputs.push_back(dir / ("sealed-" + std::to_string(i)));
            // One Secret Service, and environments as a desktop session, a shell and a cron job of
            // one user may have them: each its own runtime folder and home, or none.
            const fs::path own = dir / ("env-" + std::to_string(i));
            fs::create_directories(own / "run");
            fs::permissions(own / "run", fs::perms::owner_all, fs::perm_options::replace);
            std::vector<std::string> env_text = {"QV_SEAL_CHILD_OUT=" + outputs.back().string()};
            if (i % 2 == 0) env_text.push_back("XDG_RUNTIME_DIR=" + (own / "run").string());
            if (i % 4 < 2) env_text.push_back("HOME=" + (own / "home").string());
            if (i % 3 == 0) env_text.push_back("XDG_CONFIG_HOME=" + (own / "config").string());
            std::vector<char*> envp;
            for (char** e = environ; *e != nullptr; ++e) {
                const bool replaced = std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) == 0 || std::strncmp(*e, "HOME=", 5) == 0 ||
                                      std::strncmp(*e, "XDG_CONFIG_HOME=", 16) == 0;
                if (!replaced) envp.push_back(*e);
            }
            for (auto& e : env_text) envp.push_back(e.data());
            envp.push_back(nullptr);
            std::string self = fs::read_symlink("/proc/self/exe").string();
            std::string filter = "--gtest_filter=SealChild.*";
            char* argv[] = {self.data(), filter.data(), nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, release[0], 0);
            posix_spawn_file_actions_addclose(&actions, release[1]);
            pid_t pid = -1;
            const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
            posix_spawn_file_actions_destroy(&actions);
            if (rc == 0) children.push_back(pid);
        }
        ::close(release[0]);
        ::close(release[1]);  // every child goes
        // A child stuck on the lock is killed rather than waited for.
        for (pid_t pid : children) {
            const auto status = qv::peers::wait_child(pid, std::chrono::minutes(2));
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "a child failed to seal";
        }
        ASSERT_EQ(children.size(), static_cast<std::size_t>(kChildren));
        EXPECT_EQ(qv::test::wrapping_key_count(), 1);
        for (const auto& out : outputs) {
            std::ifstream in(out, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            auto opened = open_for_user(ss.str());
            ASSERT_TRUE(opened.ok) << out << ": " << opened.error.text;
            EXPECT_EQ(opened.bytes, kSecret);
        }
        fs::remove_all(dir);
        if (HasFailure()) break;
    }
}

// A locked keyring (its unlock refused: the test bus has no prompter) is neither "no key" nor a
// reason to make one: sealing and opening say it is locked, nothing is stored, and once unlocked
// the first key still opens what it sealed.
TEST(LockedKeyring, IsReportedAndNeverGetsASecondKey) {
    if (!locked_run()) GTEST_SKIP();
    namespace fs = std::filesystem;
    const fs::path lock = creation_lock();
    ASSERT_FALSE(lock.empty());
    struct Case {
        const char* name;
        bool key_before;
    };
    const Case cases[] = {{"a key is kept", true}, {"no key yet", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_wrapping_key();
        std::string sealed;
        if (c.key_before) {
            auto first = seal_for_user(kSecret);
            ASSERT_TRUE(first.ok) << first.error.text;
            sealed = first.bytes;
        }
        const int keys = c.key_before ? 1 : 0;
        ASSERT_EQ(qv::test::wrapping_key_count(), keys);
        ASSERT_EQ(qv::test::lock_default_collection(), "");
        // Held here, so that a seal that went for the lock would wait and fail as Unavailable.
        qv::platform::FileLock held;
        std::error_code ec;
        ASSERT_TRUE(qv::platform::create_private_dirs(lock.parent_path(), ec)) << ec.message();
        ASSERT_EQ(held.try_lock(lock, ec), qv::platform::LockResult::Taken) << ec.message();

        auto again = seal_for_user(kSecret);
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error.kind, ProtectFailure::Locked);
        EXPECT_EQ(again.error.text, "the keyring is locked; unlock it and try again");
        EXPECT_TRUE(again.bytes.empty());
        if (c.key_before) {
            auto opened = open_for_user(sealed);
            EXPECT_FALSE(opened.ok);
            EXPECT_EQ(opened.error.kind, ProtectFailure::Locked);
            EXPECT_EQ(opened.error.text, "the keyring is locked; unlock it and try again");
        }
        EXPECT_EQ(qv::test::wrapping_key_count(), keys) << "no key is made while the keyring is locked";
        held.unlock();

        ASSERT_EQ(qv::test::unlock_default_collection(), "");
        EXPECT_EQ(qv::test::wrapping_key_count(), keys);
        if (c.key_before) {
            auto opened = open_for_user(sealed);
            ASSERT_TRUE(opened.ok) << opened.error.text;
            EXPECT_EQ(opened.bytes, kSecret);
        }
    }
}

// While the keyring stays locked, a process asks once to unlock it: later calls fail at once,
// without asking, until one finds the keyring unlocked; locked again, it is asked once more. With
// no key yet, asking to unlock the collection that would hold a new one counts the same.
TEST(LockedKeyring, AsksToUnlockOnceWhileItStaysLocked) {
    if (!locked_run()) GTEST_SKIP();
    qv::test::UnlockWatch watch;
    ASSERT_EQ(watch.error(), "");
    forget_wrapping_key();
    auto sealed = seal_for_user(kSecret);
    ASSERT_TRUE(sealed.ok) << sealed.error.text;
    const int start = watch.count();
    ASSERT_GE(start, 0);
    for (int spell = 1; spell <= 2; ++spell) {
        SCOPED_TRACE("locked spell " + std::to_string(spell));
        ASSERT_EQ(qv::test::lock_default_collection(), "");
        for (int call = 0; call < 3; ++call) {
            EXPECT_EQ(open_for_user(sealed.bytes).error.kind, ProtectFailure::Locked);
            EXPECT_EQ(seal_for_user(kSecret).error.kind, ProtectFailure::Locked);
        }
        EXPECT_EQ(watch.count(), start + spell);
        ASSERT_EQ(qv::test::unlock_default_collection(), "");
        auto opened = open_for_user(sealed.bytes);
        EXPECT_TRUE(opened.ok) << opened.error.text;
    }
    forget_wrapping_key();
    ASSERT_EQ(qv::test::lock_default_collection(), "");
    for (int call = 0; call < 3; ++call) EXPECT_EQ(seal_for_user(kSecret).error.kind, ProtectFailure::Locked);
    EXPECT_EQ(watch.count(), start + 3);
    EXPECT_EQ(qv::test::wrapping_key_count(), 0);
    ASSERT_EQ(qv::test::unlock_default_collection(), "");
}

TEST(NoSecretService, NeitherSealsNorOpens) {
    if (keyring_run()) GTEST_SKIP();
    auto sealed = seal_for_user(kSecret);
    EXPECT_FALSE(sealed.ok);
    EXPECT_EQ(sealed.error.kind, ProtectFailure::Unavailable);
    EXPECT_EQ(sealed.error.text.rfind("the Secret Service is not reachable: ", 0), 0u) << sealed.error.text;
    EXPECT_TRUE(sealed.bytes.empty());
    auto opened = open_for_user(std::string(64, 'x'));
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.kind, ProtectFailure::Unavailable);
}

}  // namespace
