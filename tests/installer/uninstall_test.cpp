#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>

#include "fake_wsl_env.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/process.hpp"
#include "wsl/setup.hpp"
#include "wsl/uninstall.hpp"

namespace fs = std::filesystem;
namespace in = qv::installer;
namespace pf = qv::platform;
using namespace std::chrono_literals;
using json = nlohmann::json;
using qv::peers::FakeWslEnv;
using qv::peers::ScopedEnv;
using qv::peers::TempDir;

namespace {

using Calls = std::vector<std::vector<std::string>>;
// Serves both as the key of a script rule and as the expected call in TokenReadOut, so the command
// line is pinned word for word.
const std::vector<std::string> kTokenArgs = {"-d", "quarnvale-ubuntu", "-u", "root", "--", "cat",
                                             "/etc/quarnvale/operator-token"};

// Builds the text for set_script. A rule pairs an argument list with an array of responses, an
// array even for a single one; a call that no rule covers gets the default, exit code 0.
std::string script(std::initializer_list<std::pair<std::vector<std::string>, json>> rules) {
    json r = json::array();
    // The inner lists are pairs that start with a string, which nlohmann reads as an object, so a
    // rule becomes {"args": [...], "responses": [...]}.
    for (const auto& [args, responses] : rules) r.push_back({{"args", args}, {"responses", responses}});
    return json{{"rules", r}, {"default", {{"exit", 0}}}}.dump();
}

// The installer asks for this listing in two places: after an --unregister that says "not found",
// and before a purge.
const std::vector<std::string> kListArgs = {"--list", "--verbose"};

// Answers of "--list --verbose" that show nothing either way: the listing failed, is no table, or
// goes on past what the runner keeps.
json listing(const std::string& text, int exit = 0) {
    // The text is written as UTF-8 here and sent as UTF-16LE, the form wsl.exe uses for its own
    // output. A non-zero exit with a good table makes the case of a run that printed and then
    // failed.
    return {{"stdout", text}, {"stdout_encoding", "utf16le"}, {"exit", exit}};
}
// Two digits a byte, high half first. A JSON string must be valid UTF-8 and dump() throws on a
// stray byte such as 0xFF, so a broken row can travel only in this form.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a plain char may be signed: 0xFF would then be -1, and
    // the shift would index before the table.
    for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}
// A whole table with one row that is not ours, the kind of answer that shows the distro to be
// gone.
const std::string kOtherDistro = "  NAME STATE VERSION\n  Ubuntu Running 2\n";
// Rows of another distro past what the runner keeps. A row is 32 bytes, so what is kept ends at a
// line's end and reads as a whole table: only the cut tells that the rest is unknown.
json cut_listing() {
    const std::string row = "  Deb Running 2\n";
    json r = listing(row);
    // One row more than fits. With a bound of 1024 bytes this would be 1024 / 32 + 1 = 33 rows, of
    // which 32 are kept and the last is lost.
    r["stdout_repeat"] = pf::kKeptOutputBytes / (2 * row.size()) + 1;
    return r;
}

// An answer of which a helper that shares wsl.exe's streams writes `late` after wsl.exe has exited.
json with_late(json response, const std::string& late) {
    // The late part takes the encoding of the first, so that both decode as one stream; a response
    // that names none counts as utf8.
    response["after_exit"] = {{"stdout", late}, {"stdout_encoding", response.value("stdout_encoding", "utf8")},
                              {"delay_ms", 200}};
    return response;
}
// An answer whose streams a helper holds open for as long as anyone reads them.
json held_open(json response) {
    // One hour, beyond the longest deadline used here (1800 s). No text is given, so the stream
    // just stays open and nothing more arrives.
    response["after_exit"] = {{"delay_ms", 3600000}};
    return response;
}

// Members are built in this order and destroyed in reverse. The folder comes first because
// PROGRAMDATA points into it, and the clock must exist before `use` puts it in force; on the way
// out the folder goes last.
struct InstallerFixture : ::testing::Test {
    TempDir dir;
    // The installer's paths hang off PROGRAMDATA, so what a test creates or loses stays inside its
    // own folder.
    ScopedEnv pd{"PROGRAMDATA", dir.path().string()};
    FakeWslEnv wsl;
    // Shared, so that a test can read back through sleeps() what the installer asked of the clock
    // in force.
    std::shared_ptr<pf::VirtualClock> clock = std::make_shared<pf::VirtualClock>();
    pf::ScopedClock use{clock};

    // With no rules at all every wsl.exe call exits with 0, so --terminate, --unregister and
    // --shutdown succeed unless a test says otherwise.
    InstallerFixture() { wsl.set_script(script({})); }

    // The folders are made first, since an ofstream creates none. An existing file is cut and
    // written anew, which lets a loop restore its layout for the next case.
    void touch(const fs::path& p, const std::string& text = "x") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // One file at each of the three places the uninstall names, and one under "images" that goes
    // only with the state root as a whole.
    void full_layout() {
        touch(in::distro_install_dir() / "ext4.vhdx");
        touch(in::bundle_cache_dir() / "bundle.tar");
        touch(in::setup_json_path(), "{}");
        touch(in::state_root() / "images" / "a.tar");
    }
};

}  // namespace

// A usable answer is one line of at most 2048 characters once the blanks around it are trimmed. An
// inner line break, an empty answer or a 2049th character gives an error instead of a shortened
// token.
TEST_F(InstallerFixture, TokenReadOut) {
    // With a token set the error is not looked at; with nullopt the error must match in full.
    struct Case {
        json response;
        std::optional<std::string> token;
        std::string error;
    } cases[] = {
        {{{"stdout", "tok-123\n"}}, "tok-123", ""},
        {{{"stdout", "  spaced\r\n"}}, "spaced", ""},
        {{{"stdout", "one\ntwo\n"}}, std::nullopt,
         "wsl step failed: the operator token read returned no usable value (is the runtime provisioned?)"},
        {{{"stdout", ""}}, std::nullopt,
         "wsl step failed: the operator token read returned no usable value (is the runtime provisioned?)"},
        {{{"stdout", std::string(2049, 'a')}}, std::nullopt,
         "wsl step failed: the operator token read returned no usable value (is the runtime provisioned?)"},
        {{{"stdout", std::string(2048, 'a')}}, std::string(2048, 'a'), ""},
        // Kept up to the bound, this would trim to the short token; the whole is one long value.
        {{{"stdout", "tok" + std::string(pf::kKeptOutputBytes, ' ') + "en"}}, std::nullopt,
         "wsl step failed: the operator token read returned no usable value (is the runtime provisioned?)"},
        {{{"stderr", "cat: no such file"}, {"exit", 1}}, std::nullopt,
         "wsl step failed: the operator token read failed with exit code 1 (is the runtime provisioned?)"},
    };
    for (const auto& c : cases) {
        wsl.set_script(script({{kTokenArgs, json::array({c.response})}}));
        auto r = in::fetch_distro_operator_token();
        if (c.token) {
            // The message is cut to 200 characters because one response holds more than
            // kKeptOutputBytes blanks.
            ASSERT_TRUE(r) << c.response.dump().substr(0, 200);
            EXPECT_EQ(*r, *c.token);
        } else {
            ASSERT_FALSE(r) << c.response.dump().substr(0, 200);
            // setup() takes the text without the "runtime setup: " that service_error_text puts in
            // front, as the check after this loop shows.
            EXPECT_EQ(r.error(), qv::ServiceError::setup(c.error));
        }
    }
    // The first call is the read itself, so no listing or other probe of wsl.exe comes before it.
    EXPECT_EQ(wsl.calls().front(), kTokenArgs);
    // From here on the failure lies in starting wsl.exe and not in its answer, which has a text of
    // its own.
    wsl.remove_program();
    EXPECT_EQ(qv::service_error_text(in::fetch_distro_operator_token().error()),
              "runtime setup: wsl step failed: WSL is unavailable: wsl is not installed on this host");
}

// A token cut short would go unnoticed: "tok-12" is one line within the limit, so stopping at the
// exit of wsl.exe would hand out a wrong token with no error.
TEST_F(InstallerFixture, TokenReadOutTakesTheWholeAnswer) {
    // The rest of the token comes after wsl.exe has exited; an answer still open at the deadline
    // holds no token.
    struct Case {
        const char* what;
        json response;
        double clock_scale;  // the 120 s deadline: far past the late write, or soon
        std::optional<std::string> token;
    } cases[] = {
        {"the rest comes late", with_late({{"stdout", "tok-12"}}, "345\n"), 0.25, "tok-12345"},
        {"held open past the deadline", held_open({{"stdout", "tok-12"}}), 0.02, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wsl.set_script(script({{kTokenArgs, json::array({c.response})}}));
        // At 0.25 the 120 s become 30 s, against a late write after 200 ms. At 0.02 they become
        // 2.4 s, while the stream stays open for an hour.
        pf::ScopedClock scaled(std::make_shared<pf::ScaledClock>(c.clock_scale));
        // This function reports an InstallError; fetch_distro_operator_token reports its failures
        // as a ServiceError with "wsl step failed: " in the text.
        auto r = in::read_distro_operator_token();
        if (c.token) {
            ASSERT_TRUE(r) << in::display_install_error(r.error());
            EXPECT_EQ(*r, *c.token);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), in::InstallError::wsl_step(
                                     "the operator token read returned no usable value (is the runtime provisioned?)"));
        }
    }
}

// Here wsl.exe itself does not exit in time, which is a timeout. In the test above it has exited
// and just its stream stays open, which counts as an answer without a usable value.
TEST_F(InstallerFixture, TokenReadThatHangsTimesOut) {
    pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.005));  // 120 s -> 0.6 s
    // The answer would come after 30 real seconds, fifty times the scaled deadline of 0.6 s, so a
    // slow machine does not turn the timeout into a token.
    wsl.set_script(script({{kTokenArgs, json::array({{{"stdout", "late"}, {"delay_ms", 30000}}})}}));
    auto r = in::read_distro_operator_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), in::InstallError::wsl_step("the operator token read timed out (is the WSL distro responsive?)"));
}

TEST_F(InstallerFixture, UninstallRemovesEverythingInOrder) {
    full_layout();
    auto r = in::run_runtime_uninstall();
    ASSERT_TRUE(r) << qv::service_error_text(r.error());
    // The images folder is not named by itself: it falls under "<full state root removed>".
    EXPECT_EQ(*r, "The Quarnvale runtime was uninstalled. Removed: " + in::distro_install_dir().string() + ", " +
                      in::bundle_cache_dir().string() + ", " + in::setup_json_path().string() +
                      ", <full state root removed>.");
    EXPECT_FALSE(fs::exists(in::state_root()));
    // The order is fixed: stop the distro, unregister it, then shut WSL down. A swapped, missing
    // or extra call fails the comparison.
    EXPECT_EQ(wsl.calls(), (Calls{{"--terminate", "quarnvale-ubuntu"}, {"--unregister", "quarnvale-ubuntu"}, {"--shutdown"}}));
    // One pause of 10 s and no other. A removal that had to be tried again would add sleeps of 30
    // s, as in UninstallReportsWhatStaysBehind.
    EXPECT_EQ(clock->sleeps(), (std::vector<pf::Duration>{10s}));
}

TEST_F(InstallerFixture, UninstallNamesAsRemovedWhatItRemovedOrFoundGone) {
    // A folder already gone counts as removed; with no state root at all both folders are named.
    touch(in::distro_install_dir() / "ext4.vhdx");
    // setup.json was never written here, and unlike the two folders it is not named when it is
    // missing.
    const std::string folders = in::distro_install_dir().string() + ", " + in::bundle_cache_dir().string();
    auto r = in::uninstall_runtime();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "The Quarnvale runtime was uninstalled. Removed: " + folders + ", <full state root removed>.");
    // The second run finds no state root, so the two folders are still named but the entry for the
    // root falls away.
    r = in::uninstall_runtime();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "The Quarnvale runtime was uninstalled. Removed: " + folders + ".");
}

TEST_F(InstallerFixture, UninstallAndPurgeLeaveAStateRootThatIsALinkOrSomeoneElsesAlone) {
    // Anyone may make the state root before the runtime is installed: as a link to a folder of the
    // user's, or as a folder of their own with links put inside.
    struct Case {
        const char* name;
        bool link;
    } cases[] = {{"a link", true}, {"another user's folder", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first case the root is a link and the files lie elsewhere; in the second the root
        // is itself the foreign folder. Both hold the layout the installer uses, so a removal by
        // plain path would hit them.
        const fs::path target = c.link ? dir.path() / "elsewhere" : in::state_root();
        touch(target / "wsl" / "ubuntu" / "ext4.vhdx", "precious");
        touch(target / "setup.json", "{}");
        if (c.link) {
            fs::create_directory_symlink(target, in::state_root());
        } else if (::chown(target.c_str(), 12345, 12345) != 0 || ::geteuid() == 12345) {
            GTEST_SKIP() << "only root can give a folder to another user";
        }
        // This call goes to the removal without the record and listing checks of
        // purge_stale_state_once, so nothing but the check of the root itself protects the files.
        in::purge_stale_state();
        auto r = in::uninstall_runtime();
        ASSERT_TRUE(r);
        // The distro was unregistered, so the result is a success. None of the folders is claimed
        // as removed, because the root was not entered.
        EXPECT_EQ(*r, "The Quarnvale runtime was uninstalled (distro unregistered; no local state files remained). "
                      "Left behind (in use): " + in::state_root().string() + " (state root not fully removed).");
        EXPECT_TRUE(fs::exists(target / "wsl" / "ubuntu" / "ext4.vhdx"));
        EXPECT_TRUE(fs::exists(target / "setup.json"));
        fs::remove_all(target);
        // In the link case this takes away the link, now without a target, so that the next case
        // can make a real folder there. In the other case the root is already gone, and removing a
        // missing path does nothing.
        fs::remove(in::state_root());
    }
}

// A failed --unregister is judged by its stderr. The code DISTRO_NOT_FOUND settles it in any case
// of letters; the mere words "not found" must be confirmed by the listing; any other failure ends
// the uninstall, even if the listing lacks the distro.
TEST_F(InstallerFixture, UnregisterOutcomes) {
    // Only wsl.exe's own code, or a whole listing that no longer names the distro, lets the files go.
    const std::vector<std::string> unreg = {"--unregister", "quarnvale-ubuntu"};
    // Paired with the two code cases on purpose: the distro is still listed, yet the code alone
    // lets the files go.
    const json listed = json::array({listing("* quarnvale-ubuntu Stopped 2\n")});
    const json empty_list = json::array({listing(kOtherDistro)});
    const json not_found = json::array({{{"stderr", "Element not found."}, {"exit", 1}}});
    struct Case {
        const char* what;
        json unregister;
        json listing;
        std::optional<std::string> error;  // nullopt: goes on to remove the files
        double clock_scale = 0;            // a scaled clock for the deadlines, else the virtual one
    } cases[] = {
        {"code in lower case", json::array({{{"stderr", "Wsl/Service/WSL_E_DISTRO_NOT_FOUND"}, {"exit", 1}}}), listed,
         std::nullopt},
        {"code in any case", json::array({{{"stderr", "distro_not_found"}, {"exit", 1}}}), listed, std::nullopt},
        {"not found, listing agrees", json::array({{{"stderr", "There is no distribution: Not Found"}, {"exit", 1}}}),
         empty_list, std::nullopt},
        {"not found, still listed", json::array({{{"stderr", "helper not found"}, {"exit", 1}}}), listed,
         "wsl --unregister failed with exit code 1"},
        {"not found, still listed in another case of letters", not_found,
         json::array({listing("  NAME STATE VERSION\n* Quarnvale-Ubuntu Stopped 2\n")}),
         "wsl --unregister failed with exit code 1"},
        {"not found, the listing fails", not_found,
         json::array({{{"stderr", "Catastrophic failure"}, {"exit", 1}}}), "wsl --unregister failed with exit code 1"},
        {"not found, the listing fails after a table", not_found, json::array({listing(kOtherDistro, 1)}),
         "wsl --unregister failed with exit code 1"},
        {"not found, the listing is empty", not_found, json::array({listing("")}),
         "wsl --unregister failed with exit code 1"},
        {"not found, the listing is no table", not_found, json::array({listing("The operation completed.\n")}),
         "wsl --unregister failed with exit code 1"},
        {"not found, the listing is cut", not_found, json::array({cut_listing()}),
         "wsl --unregister failed with exit code 1"},
        {"not found, the listing is slow", not_found, json::array({{{"delay_ms", 30000}}}),
         "wsl --unregister failed with exit code 1", 0.01},  // 30 s -> 0.3 s
        {"not found, the distro's row comes after the exit", not_found,
         json::array({with_late(listing(kOtherDistro), "* quarnvale-ubuntu Stopped 2\n")}),
         "wsl --unregister failed with exit code 1"},
        {"not found, the listing is held open past its deadline", not_found, json::array({held_open(listing(kOtherDistro))}),
         "wsl --unregister failed with exit code 1", 0.1},  // 30 s -> 3 s
        {"other failure", json::array({{{"stderr", "access denied"}, {"exit", 255}}}), empty_list,
         "wsl --unregister failed with exit code 255"},
        {"slow", json::array({{{"delay_ms", 30000}}}), empty_list, "wsl --unregister timed out",
         0.0003},  // 1800 s -> 0.54 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Laid out anew for each case, since a case that succeeds removes the whole root.
        full_layout();
        wsl.set_script(script({{unreg, c.unregister}, {kListArgs, c.listing}}));
        std::optional<pf::ScopedClock> fast;
        // One scale covers all deadlines of the run. At 0.01 the listing's 30 s become 0.3 s and
        // run out, while the 1800 s of --unregister become 18 s, ample for its answer. Without a
        // scale the virtual clock stays in force.
        if (c.clock_scale > 0) fast.emplace(std::make_shared<pf::ScaledClock>(c.clock_scale));
        auto r = in::uninstall_runtime();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), in::InstallError::wsl_step(*c.error));
            // All four files must survive, since the distro may still be registered and in need of
            // its disk, and the setup record has to stay with it.
            for (const fs::path& kept : {in::distro_install_dir() / "ext4.vhdx", in::bundle_cache_dir() / "bundle.tar",
                                         in::setup_json_path(), in::state_root() / "images" / "a.tar"})
                EXPECT_TRUE(fs::exists(kept)) << kept;
        } else {
            ASSERT_TRUE(r) << in::display_install_error(r.error());
            EXPECT_FALSE(fs::exists(in::state_root()));
        }
    }
}

// A missing wsl.exe and one that is there but cannot be run have different texts, yet both stop
// the uninstall before it touches a file.
TEST_F(InstallerFixture, WithoutAStartableWslNothingIsRemoved) {
    struct Case {
        qv::peers::WslProgram program;
        const char* text;
    } cases[] = {
        {qv::peers::WslProgram::Missing, "wsl is not installed on this host"},
        {qv::peers::WslProgram::Folder, "wsl could not be started on this host"},
        {qv::peers::WslProgram::NotAProgram, "wsl could not be started on this host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        full_layout();
        wsl.set_program(c.program);
        auto r = in::run_runtime_uninstall();
        ASSERT_FALSE(r);
        EXPECT_EQ(qv::service_error_text(r.error()),
                  std::string("runtime setup: wsl step failed: WSL is unavailable: ") + c.text);
        EXPECT_TRUE(fs::exists(in::distro_install_dir() / "ext4.vhdx"));
        EXPECT_TRUE(fs::exists(in::setup_json_path()));
        // The token read meets the same obstacle and must report it in the same words as the
        // uninstall.
        auto token = in::fetch_distro_operator_token();
        ASSERT_FALSE(token);
        EXPECT_EQ(qv::service_error_text(token.error()),
                  std::string("runtime setup: wsl step failed: WSL is unavailable: ") + c.text);
    }
}

TEST_F(InstallerFixture, UninstallNeverFollowsLinksOutOfTheStateRoot) {
    fs::path outside = dir.path() / "outside";
    touch(outside / "precious.txt");
    touch(in::distro_install_dir() / "ext4.vhdx");
    fs::create_directories(in::bundle_cache_dir());
    // One link lies inside a folder that is removed by name and the next directly under the root,
    // so both ways of removal meet a link.
    fs::create_directory_symlink(outside, in::bundle_cache_dir() / "link");
    fs::create_directory_symlink(outside, in::state_root() / "images");
    ASSERT_TRUE(in::uninstall_runtime());
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    // The root can go only if the links in it went too: they are deleted as entries and not
    // followed.
    EXPECT_FALSE(fs::exists(in::state_root()));
}

TEST_F(InstallerFixture, UninstallDoesNotReachThroughALinkedFolderOnTheWay) {
    fs::path outside = dir.path() / "outside";
    touch(outside / "ubuntu" / "precious.vhdx");
    fs::create_directories(in::state_root());
    // The distro's folder is wsl/ubuntu under the root, so its path now leads through the link to
    // the user's own "ubuntu" folder.
    fs::create_directory_symlink(outside, in::state_root() / "wsl");
    auto r = in::uninstall_runtime();
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::exists(outside / "ubuntu" / "precious.vhdx"));
    // What was not reached must not be named as removed. The link goes later, as a plain entry of
    // the root.
    EXPECT_EQ(r->find(in::distro_install_dir().string()), std::string::npos) << *r;
    EXPECT_FALSE(fs::exists(in::state_root()));
}

// Makes `file` impossible to remove for the duration: a read-only folder around it for a user,
// the immutable attribute for root (who removes from read-only folders anyway).
struct Undeletable {
    fs::path file;
    // Decided once, so that set(false) undoes the same means that set(true) used.
    bool immutable = ::geteuid() == 0;
    // Stays false if the attribute could not be set; the tests then skip, as their file could be
    // removed after all.
    bool ok = false;

    explicit Undeletable(fs::path f) : file(std::move(f)) { ok = set(true); }
    // Runs on an early return from a test as well. Without it the temporary folder could not be
    // cleared at the end.
    ~Undeletable() { set(false); }

    bool set(bool on) {
        if (!immutable) {
            // Removing an entry takes write permission on its folder, not on the file. Read and
            // execute stay, so the folder can still be listed and entered; its other entries are
            // pinned along with this one.
            fs::permissions(file.parent_path(), on ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
            return true;
        }
        // Reading is enough for the flag calls, and an immutable file can still be opened for
        // reading, so the same line works for setting and for clearing.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        // FS_IOC_SETFLAGS replaces the whole set, so the present flags are read first and just one
        // bit is changed. If reading failed, `done` is false and nothing is written.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        // False where the file system has no such flag, or where root lacks the capability for it,
        // as in many containers.
        return done;
    }
};

TEST_F(InstallerFixture, UninstallNamesTheRootRemovedOnlyOnceItIsGone) {
    // A file inside the root that cannot go: the root stays, is never named removed, and is left behind.
    touch(in::state_root() / "images" / "a.tar");
    auto pin = std::make_unique<Undeletable>(in::state_root() / "images" / "a.tar");
    if (!pin->ok) GTEST_SKIP() << "this file system cannot make a file undeletable for root";
    auto r = in::uninstall_runtime();
    pin.reset();
    ASSERT_TRUE(r);
    // Neither folder was ever created, and both are named because a missing one counts as removed;
    // the root is listed apart, as left behind.
    EXPECT_EQ(*r, "The Quarnvale runtime was uninstalled. Removed: " + in::distro_install_dir().string() + ", " +
                      in::bundle_cache_dir().string() + ". Left behind (in use): " + in::state_root().string() +
                      " (state root not fully removed).");
    EXPECT_TRUE(fs::exists(in::state_root() / "images" / "a.tar"));
}

TEST_F(InstallerFixture, UninstallReportsWhatStaysBehind) {
    touch(in::distro_install_dir() / "ext4.vhdx");
    auto pin = std::make_unique<Undeletable>(in::distro_install_dir() / "ext4.vhdx");
    if (!pin->ok) GTEST_SKIP() << "this file system cannot make a file undeletable for root";
    auto r = in::uninstall_runtime();
    pin.reset();
    ASSERT_TRUE(r);
    EXPECT_NE(r->find("Left behind (in use): " + in::distro_install_dir().string()), std::string::npos) << *r;
    auto sleeps = clock->sleeps();
    // Two removals cannot finish, that of the distro's folder and that of the root around it, and
    // each asks for eleven waits of 30 s. That is 660 s in all, which the virtual clock does not
    // spend.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), pf::Duration(30s)), 2 * 11);
}

TEST_F(InstallerFixture, PurgeRemovesInsideTheRootItHolds) {
    // The first removal of an entry fails; while the purge waits to try again, the state root is
    // moved away and a link to another folder, with an entry of the same name, put in its place.
    // The purge goes on inside the folder it opened; a removal by path would follow the link.
    const fs::path root = in::state_root(), other = dir.path() / "other";
    touch(root / "stale.txt", "stale");
    touch(other / "stale.txt", "precious");
    auto pin = std::make_unique<Undeletable>(root / "stale.txt");
    if (!pin->ok) GTEST_SKIP() << "this file system cannot make a file undeletable for root";
    // A clock whose sleep is the hook: the purge sleeps between two tries, and that is the moment
    // when the folders are swapped.
    struct Swap final : pf::Clock {
        std::function<void()> once;
        pf::TimePoint now() override { return std::chrono::steady_clock::now(); }
        void sleep_for(pf::Duration) override {
            // The function is taken out before it runs, so it runs once and later sleeps return at
            // once.
            if (auto f = std::exchange(once, nullptr)) f();
        }
        pf::Duration to_real(pf::Duration d) override { return d; }
    };
    auto swap = std::make_shared<Swap>();
    swap->once = [&] {
        // The pin must go before the rename. It works by path, so afterwards it would follow the
        // link to the other folder's file and leave the moved one pinned.
        pin.reset();
        fs::rename(root, dir.path() / "moved");
        fs::create_directory_symlink(other, root);
    };
    {
        pf::ScopedClock use(swap);
        in::purge_stale_state();
    }
    // Guards the two checks below. Had the purge never slept, the other file would be untouched
    // and "moved" would not exist, and both would pass without proving anything.
    EXPECT_TRUE(pf::is_link_nofollow(root)) << "the swap did not happen";
    EXPECT_TRUE(fs::exists(other / "stale.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "moved" / "stale.txt"));
}

TEST_F(InstallerFixture, PurgeNeedsASetupRecordThatIsSurelyMissing) {
    // A setup record whose state cannot be read is not a missing one: here its path is longer than
    // the system takes, while the root's and a short entry's are not.
    wsl.remove_program();
    fs::path data = dir.path();
    while (data.native().size() < 3900) data /= std::string(100, 'd');
    // The loop ends between 3900 and 4000 characters, so this last name has 79 to 179, within the
    // limit of 255 for one name. The system takes paths below 4096, which leaves room for the root
    // but not for "/setup.json" under it.
    data /= std::string(4079 - data.native().size(), 'e');  // 4080 characters
    ScopedEnv deep("PROGRAMDATA", data.string());
    ASSERT_TRUE(fs::create_directories(in::state_root()));
    ASSERT_GE(in::setup_json_path().native().size(), 4096u);
    // The entries are made relative to the open folder, because setup.json cannot be named by its
    // full path.
    const int rootfd = ::open(in::state_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootfd, 0);
    for (const char* name : {"setup.json", "a"}) ::close(::openat(rootfd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Without wsl.exe no distro can be registered, so the unreadable record is all that stands
    // against the purge.
    in::purge_stale_state_once();
    EXPECT_EQ(::faccessat(rootfd, "a", F_OK, 0), 0) << "the purge ran beside a setup record";
    ::close(rootfd);
    // Removed from the first nested folder down, whose own path is short; the deepest entries have
    // paths longer than the system takes.
    EXPECT_EQ(pf::remove_tree_nofollow(dir.path() / std::string(100, 'd')), pf::RemoveResult::Removed);
}

TEST_F(InstallerFixture, PurgeRemovesStaleEntriesOnlyWithoutRecordAndDistro) {
    const std::vector<std::string> list = {"--list", "--verbose"};
    // Hides the helper of the same name: this one sets the script at once instead of returning an
    // answer.
    auto listing = [&](const std::string& text) {
        wsl.set_script(script({{list, json::array({{{"stdout", text}, {"stdout_encoding", "utf16le"}}})}}));
    };
    // A setup record, even an unreadable one, keeps everything.
    touch(in::state_root() / "images" / "a.tar");
    // The listing below names another distro only, so the record alone must hold the purge back,
    // whatever its content.
    touch(in::setup_json_path(), "not json");
    listing("  NAME STATE VERSION\n  Ubuntu Running 2\n");
    in::purge_stale_state_once();
    EXPECT_TRUE(fs::exists(in::state_root() / "images" / "a.tar"));

    // A registered distro without a record is a partial install: its disk stays.
    fs::remove(in::setup_json_path());
    touch(in::distro_install_dir() / "ext4.vhdx");
    // The state word plays no part: a row with the name is enough to keep the disk.
    listing("* quarnvale-ubuntu Installing 2\n");
    in::purge_stale_state_once();
    EXPECT_TRUE(fs::exists(in::distro_install_dir() / "ext4.vhdx"));

    listing("  NAME STATE VERSION\n  Ubuntu Running 2\n");
    in::purge_stale_state_once();
    EXPECT_FALSE(fs::exists(in::state_root()));
    // The removal worked at the first try in the last step, and the two refusals before it did not
    // wait either.
    EXPECT_TRUE(clock->sleeps().empty());
}

// The name must match as a whole but in any case of letters: "QUARNVALE-UBUNTU" keeps the disk,
// "quarnvale-ubuntu-old" does not. A header without rows proves nothing and keeps it too.
TEST_F(InstallerFixture, PurgeNeedsASureSignThatTheDistroIsGone) {
    // With no setup record the state root goes only when a whole listing does not name the distro,
    // or when there is no wsl.exe at all; any other answer keeps the disk.
    using qv::peers::WslProgram;
    struct Case {
        const char* what;
        json answer;
        WslProgram program;
        // True in three cases: two whole listings without the distro, and a missing wsl.exe. A
        // wsl.exe that is there but cannot run is no proof.
        bool purged;
        double clock_scale = 0;  // a scaled clock for the 2 s deadline, else the virtual one
    } cases[] = {
        {"another distro listed", listing(kOtherDistro), WslProgram::StandIn, true},
        {"the distro listed", listing("  NAME STATE VERSION\n* quarnvale-ubuntu Stopped 2\n"), WslProgram::StandIn, false},
        // wsl.exe takes distro names in any case of their ASCII letters.
        {"the distro listed in capitals", listing("  NAME STATE VERSION\n  QUARNVALE-UBUNTU Stopped 2\n"),
         WslProgram::StandIn, false},
        {"the distro listed in mixed case", listing("  NAME STATE VERSION\n* Quarnvale-Ubuntu Running 2\n"),
         WslProgram::StandIn, false},
        {"a distro whose name only begins with it", listing("  NAME STATE VERSION\n  quarnvale-ubuntu-old Stopped 2\n"),
         WslProgram::StandIn, true},
        {"the listing fails", {{"stderr", "Catastrophic failure"}, {"exit", 1}}, WslProgram::StandIn, false},
        {"a table, but a failed run", listing(kOtherDistro, 1), WslProgram::StandIn, false},
        {"an empty listing", listing(""), WslProgram::StandIn, false},
        {"a header alone", listing("  NAME STATE VERSION\n"), WslProgram::StandIn, false},
        {"no table", listing("There is nothing to see here.\n"), WslProgram::StandIn, false},
        {"a row that does not decode", {{"stdout", hex("  NAME STATE VERSION\n* quarnvale-ub\xFFntu Stopped 2\n")},
                                         {"stdout_encoding", "hex"}},
         WslProgram::StandIn, false},
        {"a cut listing", cut_listing(), WslProgram::StandIn, false},
        {"a slow listing", {{"delay_ms", 30000}}, WslProgram::StandIn, false, 0.1},  // 2 s -> 0.2 s
        {"the distro's row after the exit", with_late(listing(kOtherDistro), "* quarnvale-ubuntu Stopped 2\n"),
         WslProgram::StandIn, false, 10},  // 2 s -> 20 s, far past the late write
        {"a listing held open past its deadline", held_open(listing(kOtherDistro)), WslProgram::StandIn, false},
        {"no wsl.exe", {}, WslProgram::Missing, true},
        {"a folder at its name", {}, WslProgram::Folder, false},
        {"a file that is no program", {}, WslProgram::NotAProgram, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, since a purge in the case before took the whole root.
        touch(in::distro_install_dir() / "ext4.vhdx", "disk");
        wsl.set_program(c.program);
        wsl.set_script(script({{kListArgs, json::array({c.answer})}}));
        std::optional<pf::ScopedClock> scaled;
        if (c.clock_scale > 0) scaled.emplace(std::make_shared<pf::ScaledClock>(c.clock_scale));
        in::purge_stale_state_once();
        EXPECT_EQ(fs::exists(in::distro_install_dir() / "ext4.vhdx"), !c.purged);
        // The root stays or goes together with the disk; there is no partial purge.
        EXPECT_EQ(fs::exists(in::state_root()), !c.purged);
        wsl.set_program(WslProgram::StandIn);
    }
}

TEST_F(InstallerFixture, PurgeKeepsADistroListedInAnyLanguage) {
    // wsl.exe's column titles and state words follow the display language; the distro's name does not.
    const char* listings[] = {
        "  \xD0\x98\xD0\x9C\xD0\xAF   \xD0\xA1\xD0\x9E\xD0\xA1\xD0\xA2\xD0\x9E\xD0\xAF\xD0\x9D\xD0\x98\xD0\x95   "
        "\xD0\x92\xD0\x95\xD0\xA0\xD0\xA1\xD0\x98\xD0\xAF\r\n"
        "* quarnvale-ubuntu   \xD0\x9E\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xBE   2\r\n",
        "  \xE5\x90\x8D\xE5\x89\x8D   \xE7\x8A\xB6\xE6\x85\x8B   \xE3\x83\x90\xE3\x83\xBC\xE3\x82\xB8\xE3\x83\xA7\xE3\x83\xB3\r\n"
        "* quarnvale-ubuntu   \xE5\x81\x9C\xE6\xAD\xA2   2\r\n",
        "  \xE5\x90\x8D\xE7\xA7\xB0   \xE7\x8A\xB6\xE6\x80\x81   \xE7\x89\x88\xE6\x9C\xAC\r\n"
        "* quarnvale-ubuntu   \xE6\xAD\xA3\xE5\x9C\xA8\xE8\xBF\x90\xE8\xA1\x8C   2\r\n",
    };
    touch(in::distro_install_dir() / "ext4.vhdx");
    for (const char* listing : listings) {
        SCOPED_TRACE(listing);
        // Spelled out, because the loop variable hides the listing() helper here.
        wsl.set_script(script({{{"--list", "--verbose"}, json::array({{{"stdout", listing}, {"stdout_encoding", "utf16le"}}})}}));
        in::purge_stale_state_once();
        EXPECT_TRUE(fs::exists(in::distro_install_dir() / "ext4.vhdx"));
    }
}

TEST_F(InstallerFixture, PurgeLeavesALinkedStateRootAlone) {
    fs::path elsewhere = dir.path() / "elsewhere";
    touch(elsewhere / "keep");
    // No record and no wsl.exe: the other conditions for a purge are met, so just the link holds
    // it back.
    fs::create_directory_symlink(elsewhere, in::state_root());
    wsl.remove_program();
    in::purge_stale_state_once();
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

// The "once" lasts for the whole process. The other tests here call the purge functions directly;
// one that used trigger_stale_state_purge earlier in the same process would use up the single run
// and fail the first check.
TEST_F(InstallerFixture, PurgeRunsOncePerProcess) {
    wsl.remove_program();  // no WSL at all: nothing can be registered
    touch(in::state_root() / "old");
    in::trigger_stale_state_purge();
    EXPECT_FALSE(fs::exists(in::state_root()));
    // The same entry again, under the same conditions, so that the earlier run is the sole reason
    // for it to stay.
    touch(in::state_root() / "old");
    in::trigger_stale_state_purge();
    EXPECT_TRUE(fs::exists(in::state_root() / "old"));
}
