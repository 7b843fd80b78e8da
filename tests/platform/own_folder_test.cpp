// Folders judged as their path names them, on fixtures that plant what another account could: folders
// on the way that others may write (sticky or not), folders and links of another account's, links in
// folders that others may change, a folder that may be passed but not listed, and folders made under
// a umask that lets the group write. A refusal makes nothing and changes no mode; its text names the
// folder or link at fault and what mends it. Cases that need another account run as root only.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "as_account.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/plain_file.hpp"

namespace pf = qv::platform;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 4242;

// A scratch folder as /tmp would hold one made by the user: theirs, 0755.
struct Scratch {
    Scratch() : base(fs::temp_directory_path() / ("qv-own-folder-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(base);
        ::chmod(base.c_str(), 0755);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    fs::path base;
};

struct UmaskScope {
    explicit UmaskScope(mode_t m) : before(::umask(m)) {}
    ~UmaskScope() { ::umask(before); }
    mode_t before;
};

// Every entry below `dir` (and `dir` itself) with its mode, owner and kind; links not followed.
std::map<std::string, std::string> state_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    auto add = [&](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        out[p.string()] = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid) +
                          (S_ISLNK(st.st_mode) ? " -> " + fs::read_symlink(p).string() : S_ISDIR(st.st_mode) ? " /" : "");
    };
    add(dir);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) add(it->path());
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The judgement as one line: "held <inode>" or the refusal, with the base folder written "<base>".
std::string judged(const fs::path& path, pf::Missing missing, const fs::path& base, const pf::OurNames& ours = {}) {
    auto own = pf::open_own_folder(path, missing, ours);
    std::string out;
    if (own.folder.held()) {
        struct stat st {};
        ::fstat(static_cast<int>(own.folder.native_handle()), &st);
        out = "held " + std::to_string(st.st_ino);
    } else {
        out = own.refusal;
        if (own.error.category() == pf::folder_trust_category()) out += " [trust]";
    }
    for (auto at = out.find(base.string()); at != std::string::npos; at = out.find(base.string()))
        out.replace(at, base.string().size(), "<base>");
    return out;
}

// Gives `dir` a POSIX access list that lets account `uid` write (user::rwx, user:uid:rwx, group::r-x,
// mask::rwx, other::r-x), as setfacl -m u:<uid>:rwx would; false where the file system keeps none.
bool let_write_by_list(const fs::path& dir, uid_t uid) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, uid}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
    std::string bytes("\x02\0\0\0", 4);  // little-endian version 2, then the entries as the kernel takes them
    for (const auto& e : entries) {
        for (int i = 0; i < 2; ++i) bytes += static_cast<char>(e.tag >> (8 * i));
        for (int i = 0; i < 2; ++i) bytes += static_cast<char>(e.perm >> (8 * i));
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(e.id >> (8 * i));
    }
    return ::setxattr(dir.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

std::string inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return "held " + std::to_string(st.st_ino);
}

}  // namespace

TEST(PlatformOwnFolder, APathIsJudgedAsItIsNamed) {
    struct Case {
        const char* name;
        // Plants the fixture below `b`; the path to judge (relative to `b`) and the folder that it
        // must hold when it is taken.
        std::function<void(const fs::path& b)> plant;
        const char* path;
        pf::Missing missing;
        std::string outcome;  // "held <folder>" with the folder relative to <base>, or the refusal
        bool needs_root = false;
        std::vector<const char*> ours = {};  // names of the program's own, relative to <base>
    };
    const std::string me = std::to_string(::geteuid());
    bool no_lists = false;
    auto dirs = [](const fs::path& b, std::initializer_list<std::pair<const char*, mode_t>> made) {
        for (const auto& [name, mode] : made) {
            fs::create_directories(b / name);
            ::chmod((b / name).c_str(), mode);
        }
    };
    const Case cases[] = {
        {"folders of the user's", [&](const fs::path& b) { dirs(b, {{"a", 0755}, {"a/b", 0700}}); }, "a/b",
         pf::Missing::Refuse, "held a/b"},
        {"a sticky folder on the way", [&](const fs::path& b) { dirs(b, {{"tmp", 01777}, {"tmp/mine", 0700}}); },
         "tmp/mine", pf::Missing::Refuse, "held tmp/mine"},
        {"missing, and not to be made", [&](const fs::path& b) { dirs(b, {{"a", 0755}}); }, "a/b/c", pf::Missing::Refuse,
         "<base>/a/b does not exist"},
        {"missing, and made in a sticky folder", [&](const fs::path& b) { dirs(b, {{"tmp", 01777}}); }, "tmp/new/er",
         pf::Missing::Make, "held tmp/new/er"},
        {"made under umask 002 before, so the group may write to it",
         [&](const fs::path& b) { dirs(b, {{"cfg", 0775}}); }, "cfg", pf::Missing::Make,
         "the group may write to <base>/cfg; run chmod g-w <base>/cfg [trust]"},
        {"other accounts may write to it", [&](const fs::path& b) { dirs(b, {{"cfg", 0703}}); }, "cfg", pf::Missing::Make,
         "other accounts may write to <base>/cfg; run chmod o-w <base>/cfg [trust]"},
        {"a shared folder itself", [&](const fs::path& b) { dirs(b, {{"tmp", 01777}}); }, "tmp", pf::Missing::Make,
         "the group and other accounts may add entries to <base>/tmp; choose a folder of your own [trust]"},
        {"a folder on the way that all may write, where the rest is to be made",
         [&](const fs::path& b) { dirs(b, {{"open", 0777}}); }, "open/new/er", pf::Missing::Make,
         "the group and other accounts may write to <base>/open; run chmod go-w <base>/open [trust]"},
        {"another account's folder",
         [&](const fs::path& b) {
             dirs(b, {{"theirs", 0700}});
             ASSERT_EQ(::chown((b / "theirs").c_str(), kOther, kOther), 0);
         },
         "theirs", pf::Missing::Make,
         "<base>/theirs belongs to another account (uid 4242); choose a folder of your own, or as root run chown " + me +
             " <base>/theirs [trust]",
         true},
        {"another account's folder on the way",
         [&](const fs::path& b) {
             dirs(b, {{"theirs", 0755}, {"theirs/mine", 0700}});
             ASSERT_EQ(::chown((b / "theirs").c_str(), kOther, kOther), 0);
         },
         "theirs/mine", pf::Missing::Make,
         "<base>/theirs belongs to another account (uid 4242); choose a folder of your own, or as root run chown " + me +
             " <base>/theirs [trust]",
         true},
        {"another account's folder at a name of the program's own",
         [&](const fs::path& b) {
             dirs(b, {{"tmp", 01777}, {"tmp/ours", 0755}, {"tmp/ours/app", 0700}});
             for (const char* p : {"tmp/ours", "tmp/ours/app"}) ASSERT_EQ(::chown((b / p).c_str(), kOther, kOther), 0);
         },
         "tmp/ours/app", pf::Missing::Make,
         "<base>/tmp/ours belongs to another account (uid 4242); remove it, or set XDG_CONFIG_HOME or HOME to a folder "
         "of your own [trust]",
         true, {"tmp/ours", "tmp/ours/app"}},
        {"a folder that an access list lets another account write",
         [&](const fs::path& b) {
             dirs(b, {{"cfg", 0755}});
             no_lists = !let_write_by_list(b / "cfg", kOther);
         },
         "cfg", pf::Missing::Make,
         "an access list lets others write to <base>/cfg; run setfacl -b <base>/cfg or chmod g-w <base>/cfg [trust]"},
        {"a link in a folder of the user's alone",
         [&](const fs::path& b) {
             dirs(b, {{"real", 0700}, {"home", 0755}});
             fs::create_directory_symlink("../real", b / "home" / "cfg");
         },
         "home/cfg", pf::Missing::Refuse, "held real"},
        {"a link in a folder that all may write, to a private folder of the user's",
         [&](const fs::path& b) {
             dirs(b, {{"real", 0700}, {"open", 0777}});
             fs::create_directory_symlink(b / "real", b / "open" / "cfg");
         },
         "open/cfg", pf::Missing::Make,
         "the link <base>/open/cfg is not followed, as the folder that holds it may be changed by other accounts: the "
         "group and other accounts may write to <base>/open; remove the link, or run chmod go-w <base>/open [trust]"},
        {"a link of the user's in a sticky folder",
         [&](const fs::path& b) {
             dirs(b, {{"real", 0700}, {"tmp", 01777}});
             fs::create_directory_symlink(b / "real", b / "tmp" / "cfg");
         },
         "tmp/cfg", pf::Missing::Refuse, "held real"},
        {"a link planted by another account in a sticky folder",
         [&](const fs::path& b) {
             dirs(b, {{"real", 0700}, {"tmp", 01777}});
             fs::create_directory_symlink(b / "real", b / "tmp" / "cfg");
             ASSERT_EQ(::lchown((b / "tmp" / "cfg").c_str(), kOther, kOther), 0);
         },
         "tmp/cfg/sub", pf::Missing::Make,
         "the link <base>/tmp/cfg is not followed, as it belongs to another account (uid 4242) and lies in <base>/tmp, "
         "to which others may add entries; remove the link as root [trust]",
         true},
        {"links that lead to one another",
         [&](const fs::path& b) {
             fs::create_directory_symlink(b / "two", b / "one");
             fs::create_directory_symlink(b / "one", b / "two");
         },
         "one", pf::Missing::Make, "too many links lie on the way to <base>/one"},
        {"a file on the way", [&](const fs::path& b) { std::ofstream(b / "file") << "x"; }, "file/sub", pf::Missing::Make,
         "<base>/file is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !qv::peers::can_act_as_another_account()) continue;  // only root gives things away
        Scratch s;
        c.plant(s.base);
        if (no_lists) continue;  // the file system keeps none
        const auto before = state_of(s.base);
        pf::OurNames ours;
        for (const char* name : c.ours) ours.push_back(s.base / name);
        const std::string seen = judged(s.base / c.path, c.missing, s.base, ours);
        std::string outcome = c.outcome;
        if (outcome.rfind("held ", 0) == 0) outcome = inode_of(s.base / outcome.substr(5));
        EXPECT_EQ(seen, outcome);
        // A refusal leaves everything as it was, modes included.
        if (c.outcome.rfind("held ", 0) != 0) {
            EXPECT_EQ(state_of(s.base), before);
        }
    }
}

// What the program makes is the user's alone whatever the umask; a relative path is taken from the
// current folder, and the error code tells a refusal from the system's errors.
TEST(PlatformOwnFolder, MadeFoldersAreOwnerOnlyAndRefusalsHaveTheirCode) {
    Scratch s;
    const UmaskScope mask(002);
    auto own = pf::open_own_folder(s.base / "a" / "b", pf::Missing::Make);
    ASSERT_TRUE(own.folder.held()) << own.refusal;
    EXPECT_EQ(own.folder.path(), s.base / "a" / "b");
    EXPECT_EQ(mode_of(s.base / "a"), 0700u);
    EXPECT_EQ(mode_of(s.base / "a" / "b"), 0700u);

    const fs::path before = fs::current_path();
    fs::current_path(s.base);
    own = pf::open_own_folder("a/./b/../b", pf::Missing::Refuse);
    fs::current_path(before);
    ASSERT_TRUE(own.folder.held()) << own.refusal;
    EXPECT_EQ(inode_of(s.base / "a" / "b"), judged(s.base / "a/b", pf::Missing::Refuse, s.base));

    ::chmod((s.base / "a").c_str(), 0770);
    const auto judged = pf::judge_own_folder(s.base / "a" / "b" / "c", pf::Missing::Make);
    EXPECT_FALSE(judged);
    EXPECT_EQ(judged.refusal, "the group may write to " + (s.base / "a").string() + "; run chmod g-w " + (s.base / "a").string());
    std::error_code ec;
    EXPECT_FALSE(pf::create_private_dirs(s.base / "a" / "b" / "c", ec));
    EXPECT_EQ(ec, pf::FolderTrust::OthersMayChange);
    EXPECT_FALSE(fs::exists(s.base / "a" / "b" / "c"));
    EXPECT_EQ(mode_of(s.base / "a"), 0770u);
    std::ofstream(s.base / "file") << "x";
    EXPECT_FALSE(pf::create_private_dirs(s.base / "file" / "x", ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
}

// The walk fails closed as another account sees the path: a folder that it may pass but not list
// (0711) is looked at all the same, so that a folder above it that all may write is refused; one
// that it may not pass at all cannot be reached.
TEST(PlatformOwnFolder, AsAnotherAccountAFolderThatCannotBeListedIsPassedAndJudged) {
    if (!qv::peers::can_act_as_another_account()) GTEST_SKIP() << "only root can act as another account";
    struct Case {
        const char* name;
        mode_t top, middle;
        std::string outcome;
    };
    const Case cases[] = {
        {"all may write to the folder above the one that cannot be listed", 0777, 0711,
         "the group and other accounts may write to <base>/top; as root run chmod go-w <base>/top [trust]"},
        {"the folder above is the system's alone", 0755, 0711, "held"},
        {"a folder that cannot be passed", 0755, 0700, "<base>/top/middle/images cannot be reached (Permission denied)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const fs::path images = s.base / "top" / "middle" / "images";
        fs::create_directories(images);
        ::chmod((s.base / "top").c_str(), c.top);
        ::chmod((s.base / "top" / "middle").c_str(), c.middle);
        ASSERT_EQ(::chown(images.c_str(), kOther, kOther), 0);
        ::chmod(images.c_str(), 0700);
        const auto seen = qv::peers::as_account(kOther, [&] {
            const std::string out = judged(images, pf::Missing::Make, s.base);
            return out.rfind("held ", 0) == 0 ? std::string("held") : out;
        });
        EXPECT_EQ(seen, c.outcome);
    }
}

// What was judged is what is held: a link repointed after the judgement (by the user, the only one
// who can) changes nothing for the holder, and a file made through the held folder lands there.
TEST(PlatformOwnFolder, TheHeldFolderIsTheOneThatWasJudged) {
    Scratch s;
    fs::create_directories(s.base / "first");
    fs::create_directories(s.base / "second");
    ::chmod((s.base / "first").c_str(), 0700);
    ::chmod((s.base / "second").c_str(), 0700);
    fs::create_directory_symlink(s.base / "first", s.base / "cfg");
    auto own = pf::open_own_folder(s.base / "cfg", pf::Missing::Refuse);
    ASSERT_TRUE(own.folder.held()) << own.refusal;

    fs::remove(s.base / "cfg");
    fs::create_directory_symlink(s.base / "second", s.base / "cfg");
    std::error_code ec;
    auto out = pf::PlainFile::create_new(own.folder, "state", ec);
    ASSERT_TRUE(out) << ec.message();
    ASSERT_TRUE(out->write("judged", ec) && out->close(ec)) << ec.message();
    EXPECT_TRUE(fs::exists(s.base / "first" / "state"));
    EXPECT_FALSE(fs::exists(s.base / "second" / "state"));
}

// What stands at a name in a judged folder: only a plain file of the user's passes.
TEST(PlatformOwnFolder, AForeignEntryIsNamedForRemoval) {
    Scratch s;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::string outcome;  // "" when nothing is said
        bool needs_root = false;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, ""},
        {"a file of the user's", [](const fs::path& p) { std::ofstream(p) << ""; }, ""},
        {"a link", [&](const fs::path& p) { fs::create_symlink(s.base / "elsewhere", p); }, "<p> is a link; remove it"},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "<p> is not a regular file; remove it"},
        {"another account's file",
         [](const fs::path& p) {
             std::ofstream(p) << "";
             ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
         },
         "<p> belongs to another account (uid 4242); remove it", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !qv::peers::can_act_as_another_account()) continue;
        const fs::path at = s.base / ".lock";
        fs::remove(at);
        c.plant(at);
        std::string outcome = c.outcome;
        if (auto p = outcome.find("<p>"); p != std::string::npos) outcome.replace(p, 3, at.string());
        EXPECT_EQ(pf::foreign_entry(at).value_or(""), outcome);
    }
}
