// The uninstall and the stale-state purge on the Windows half, against the scripted wsl.exe: what
// they remove, and that nothing put in place of the state root, before or during the removal, turns
// it to another folder.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "fake_wsl_env.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/held_folder.hpp"
#include "platform/system/process.hpp"
#include "platform/system/win_util.hpp"
#include "win_support.hpp"
#include "wsl/setup.hpp"
#include "wsl/uninstall.hpp"

namespace fs = std::filesystem;
namespace in = qv::installer;
namespace pf = qv::platform;
using qv::wintest::ScopedEnv;
using qv::wintest::StandInWsl;
using qv::wintest::read_bytes;
using qv::wintest::TempDir;

namespace {

void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The process-wide clock with every pause skipped; `on_pause` runs at the `at`-th one.
class PauseHook final : public pf::Clock {
public:
    explicit PauseHook(std::function<void()> on_pause, int at = 1) : on_pause_(std::move(on_pause)), at_(at) {}
    pf::TimePoint now() override { return std::chrono::steady_clock::now() + skipped_; }
    void sleep_for(pf::Duration d) override {
        skipped_ += d;
        if (--at_ == 0)
            if (auto f = std::exchange(on_pause_, nullptr)) f();
    }
    pf::Duration to_real(pf::Duration d) override { return d; }

private:
    std::function<void()> on_pause_;
    int at_;
    pf::Duration skipped_{0};
};

// Opens `path` (a file or a folder) the way another program would that keeps it open.
HANDLE hold_open(const fs::path& path, DWORD share) {
    return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Answers of "--list --verbose", in UTF-16 as wsl.exe writes them.
nlohmann::json listing(const std::string& text, int exit = 0) {
    return {{"stdout", text}, {"stdout_encoding", "utf16le"}, {"exit", exit}};
}
const std::string kOtherDistro = "  NAME STATE VERSION\r\n  Ubuntu Running 2\r\n";
// Rows of another distro past what the runner keeps. A row is 32 bytes, so what is kept ends at a
// line's end and reads as a whole table: only the cut tells that the rest is unknown.
nlohmann::json cut_listing() {
    const std::string row = "  Deb Running 2\n";
    nlohmann::json r = listing(row);
    r["stdout_repeat"] = pf::kKeptOutputBytes / (2 * row.size()) + 1;
    return r;
}
std::string script(const nlohmann::json& listing_answer) {
    nlohmann::json rules = {
        {{"args", {"--list", "--verbose"}}, {"responses", {listing_answer}}},
        {{"args", {"--unregister", "quarnvale-ubuntu"}}, {"responses", {{{"stderr", "Element not found."}, {"exit", 1}}}}},
    };
    return nlohmann::json{{"rules", rules}, {"default", {{"exit", 0}}}}.dump();
}

struct WindowsUninstall : ::testing::Test {
    void SetUp() override {
        if (!StandInWsl::present()) GTEST_SKIP() << "the harness puts the wsl.exe stand-in into the system folder";
        wsl.emplace();
        wsl->set_script(R"({"rules": [], "default": {"exit": 0}})");
    }
    std::optional<StandInWsl> wsl;
    pf::ScopedClock clock{std::make_shared<pf::VirtualClock>()};
};

}  // namespace

TEST_F(WindowsUninstall, ListsAsRemovedOnlyWhatItRemoved) {
    struct Case {
        const char* name;
        bool distro, bundle, setup;
        std::vector<std::string> removed;  // in the message's order; empty: nothing remained
    };
    TempDir dir;
    ScopedEnv pd("PROGRAMDATA", pf::path_text(dir.path()));
    const std::string distro = pf::path_text(in::distro_install_dir()), bundle = pf::path_text(in::bundle_cache_dir()),
                      setup = pf::path_text(in::setup_json_path());
    // A folder that is already gone counts as removed.
    const Case cases[] = {
        {"everything", true, true, true, {distro, bundle, setup, "<full state root removed>"}},
        {"the distro folder alone", true, false, false, {distro, bundle, "<full state root removed>"}},
        {"an empty state root", false, false, false, {distro, bundle, "<full state root removed>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(in::state_root());
        if (c.distro) touch(in::distro_install_dir() / "ext4.vhdx");
        if (c.bundle) touch(in::bundle_cache_dir() / "bundle.tar");
        if (c.setup) touch(in::setup_json_path(), "{}");
        auto r = in::uninstall_runtime();
        ASSERT_TRUE(r) << in::display_install_error(r.error());
        std::string list;
        for (const auto& item : c.removed) list += (list.empty() ? "" : ", ") + item;
        EXPECT_EQ(*r, "The Quarnvale runtime was uninstalled. Removed: " + list + ".");
        EXPECT_FALSE(pf::exists_nofollow(in::state_root()));
    }
    // Nothing at all, no state root either: both folders are gone, and named.
    auto r = in::uninstall_runtime();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "The Quarnvale runtime was uninstalled. Removed: " + distro + ", " + bundle + ".");
}

TEST_F(WindowsUninstall, RemovesWhatItCanInsideARootHeldElsewhere) {
    // Another program holds the state root without sharing delete access (a shell whose current
    // folder it is), or holds a file inside it. What can go goes; the root is named removed only once
    // it is gone, and left behind only while something stays inside. Wine keeps a folder that was
    // marked for removal while not empty without a word: the removal is checked by its path. What
    // wine cannot show is NTFS's own disposition (the name gone at once under the POSIX semantics,
    // refused for a folder with entries): these cases probe the decisions the code makes around it.
    struct Case {
        const char* name;
        bool hold_root;           // the root itself, without sharing delete access
        bool hold_file;           // a file inside, without sharing delete access
        bool let_go;              // the holder closes at the first pause of the root's removal
        bool root_removed;        // "<full state root removed>" is named
        bool root_left;           // the root is named as left behind
    };
    const Case cases[] = {
        {"the root held throughout", true, false, false, false, false},
        {"the root held, then let go", true, false, true, true, false},
        {"a file held throughout", false, true, false, false, true},
        {"a file held, then let go", false, true, true, true, false},
    };
    TempDir dir;
    ScopedEnv pd("PROGRAMDATA", pf::path_text(dir.path()));
    const fs::path root = in::state_root(), held_file = root / "images" / "a.tar";
    const std::string distro = pf::path_text(in::distro_install_dir()), bundle = pf::path_text(in::bundle_cache_dir()),
                      setup = pf::path_text(in::setup_json_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        touch(in::distro_install_dir() / "ext4.vhdx", "disk");
        touch(in::bundle_cache_dir() / "bundle.tar");
        touch(in::setup_json_path(), "{}");
        touch(held_file);
        HANDLE holder = hold_open(c.hold_root ? root : held_file, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        // The pauses: one after the shutdown, then those of the root's tries.
        auto hook = std::make_shared<PauseHook>(
            [&] {
                if (c.let_go) holder = (CloseHandle(holder), INVALID_HANDLE_VALUE);
            },
            2);
        pf::ScopedClock use(hook);
        auto r = in::uninstall_runtime();
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        ASSERT_TRUE(r) << in::display_install_error(r.error());
        EXPECT_FALSE(pf::exists_nofollow(in::distro_install_dir()));
        EXPECT_FALSE(pf::exists_nofollow(in::bundle_cache_dir()));
        EXPECT_FALSE(pf::exists_nofollow(in::setup_json_path()));
        std::string expected = "The Quarnvale runtime was uninstalled. Removed: " + distro + ", " + bundle + ", " + setup;
        if (c.root_removed) expected += ", <full state root removed>";
        expected += ".";
        if (c.root_left) expected += " Left behind (in use): " + pf::path_text(root) + " (state root not fully removed).";
        EXPECT_EQ(*r, expected);
        EXPECT_EQ(pf::exists_nofollow(root), !c.root_removed);
        EXPECT_EQ(pf::exists_nofollow(held_file), c.hold_file && !c.let_go);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

TEST_F(WindowsUninstall, LeavesAStateRootThatIsALinkOrSomeoneElsesAlone) {
    // Made by the harness, which wine cannot do from inside: a state root that is a host link to a
    // folder of the user's (wine shows it as a reparse point), and one given to another user.
    auto fixtures = qv::wintest::link_fixtures();
    if (!fixtures) GTEST_SKIP() << "no link fixtures from the harness";
    struct Case {
        const char* program_data;
        fs::path precious;  // inside the folder that the state root leads to
    };
    const Case cases[] = {
        {"linked-state", *fixtures / "victim" / "wsl" / "ubuntu" / "ext4.vhdx"},
        {"foreign-state", *fixtures / "foreign-state" / "quarnvale" / "wsl" / "ubuntu" / "ext4.vhdx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program_data);
        ScopedEnv pd("PROGRAMDATA", pf::path_text(*fixtures / c.program_data));
        ASSERT_EQ(read_bytes(c.precious), "precious");
        auto root = pf::HeldFolder::open(in::state_root());
        if (root.held() && root.trusted_owner()) GTEST_SKIP() << "the harness could not make this fixture";
        root = pf::HeldFolder();

        in::purge_stale_state();
        EXPECT_EQ(read_bytes(c.precious), "precious") << "the purge reached into the state root";
        auto r = in::uninstall_runtime();
        ASSERT_TRUE(r) << in::display_install_error(r.error());
        EXPECT_EQ(read_bytes(c.precious), "precious") << "the uninstall reached into the state root";
        EXPECT_TRUE(pf::exists_nofollow(c.precious.parent_path().parent_path().parent_path() / "setup.json"));
        EXPECT_EQ(*r, "The Quarnvale runtime was uninstalled (distro unregistered; no local state files remained). "
                      "Left behind (in use): " +
                          pf::path_text(in::state_root()) + " (state root not fully removed).");
    }
}

TEST_F(WindowsUninstall, PurgeRemovesInsideTheRootItHolds) {
    // The first removal of an entry fails (someone holds it open); while the purge waits to try
    // again, the state root is moved away and another folder, with an entry of the same name, is
    // moved into its place. The purge holds the root, so the move is refused; were it not, the next
    // try by path would remove the other folder's entry.
    TempDir dir;
    ScopedEnv pd("PROGRAMDATA", pf::path_text(dir.path()));
    const fs::path root = in::state_root(), other = dir.path() / "other", moved = dir.path() / "moved";
    touch(root / "stale.txt", "stale");
    touch(root / "images" / "a.tar");
    touch(other / "stale.txt", "precious");
    HANDLE holder = CreateFileW((root / "stale.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    bool swapped = false;
    auto hook = std::make_shared<PauseHook>([&] {
        CloseHandle(holder);
        swapped = MoveFileW(root.c_str(), moved.c_str()) && MoveFileW(other.c_str(), root.c_str());
    });
    {
        pf::ScopedClock use(hook);
        in::purge_stale_state();
    }
    EXPECT_FALSE(swapped) << "the state root could be moved while the purge held it";
    const fs::path others_file = swapped ? root / "stale.txt" : other / "stale.txt";
    EXPECT_EQ(read_bytes(others_file), "precious");
    if (!swapped) {
        EXPECT_FALSE(pf::exists_nofollow(root)) << "the stale entries were to go, and the root with them";
    }
}

TEST_F(WindowsUninstall, SetupRecordIsReadWhereOnlyTheExtendedFormReaches) {
    // Past MAX_PATH (wine takes such paths either way) and names such as a folder ending in a dot,
    // which a path without the \\?\ prefix loses: the record stays readable, and the purge leaves it.
    TempDir dir;
    fs::path data = dir.path() / "state.";
    while (data.native().size() < 280) data /= std::wstring(40, L'd');
    ScopedEnv pd("PROGRAMDATA", pf::path_text(data));
    const std::string record = R"({"bundleVersion":"1.3.5","distro":"quarnvale-ubuntu","repoCommit":"c","provisionedAt":"t"})";
    ASSERT_TRUE(pf::create_private_dirs(in::state_root()));
    ASSERT_TRUE(pf::write_private_file(in::setup_json_path(), record));
    EXPECT_EQ(in::install_state(false, in::Listed::NotListed), (in::InstallState{in::Installed{"1.3.5", "quarnvale-ubuntu"}}));
    in::purge_stale_state_once();
    EXPECT_TRUE(pf::exists_nofollow(in::setup_json_path()));
    EXPECT_EQ(pf::remove_tree_nofollow(dir.path() / "state."), pf::RemoveResult::Removed);
}

TEST_F(WindowsUninstall, OnlyAWholeListingShowsTheDistroGone) {
    // The purge without a setup record, and the uninstall whose unregister says only "not found",
    // remove the disk only when a listing that ended well does not name the distro.
    TempDir dir;
    ScopedEnv pd("PROGRAMDATA", pf::path_text(dir.path()));
    const fs::path disk = in::distro_install_dir() / "ext4.vhdx";
    // A helper of wsl.exe's that writes the distro's row after wsl.exe exited, or holds the listing
    // open for as long as anyone reads it.
    nlohmann::json late = listing(kOtherDistro), held = listing(kOtherDistro);
    late["after_exit"] = {{"stdout", "* quarnvale-ubuntu Stopped 2\r\n"}, {"stdout_encoding", "utf16le"}, {"delay_ms", 300}};
    held["after_exit"] = {{"delay_ms", 3600000}};
    struct Case {
        const char* what;
        nlohmann::json answer;
        bool gone;
        // Scaled clocks for the purge's 2 s deadline and the uninstall's (its listing's 30 s), else the virtual one.
        double purge_scale = 0, uninstall_scale = 0;
    } const cases[] = {
        {"another distro listed", listing(kOtherDistro), true},
        {"the distro listed in capitals", listing("  NAME STATE VERSION\r\n  QUARNVALE-UBUNTU Stopped 2\r\n"), false},
        {"the distro's row after the exit", late, false, 10},  // 2 s -> 20 s, far past the late write
        {"a listing held open past its deadline", held, false, 0, 0.1},  // 30 s -> 3 s
        {"the distro listed", listing("  NAME STATE VERSION\r\n* quarnvale-ubuntu Stopped 2\r\n"), false},
        {"the listing fails", {{"stderr", "Catastrophic failure"}, {"exit", 1}}, false},
        {"a table, but a failed run", listing(kOtherDistro, 1), false},
        {"a cut listing", cut_listing(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wsl->set_script(script(c.answer));
        auto on_clock = [](double scale, auto&& run) {
            std::optional<pf::ScopedClock> clock;
            if (scale > 0) clock.emplace(std::make_shared<pf::ScaledClock>(scale));
            return run();
        };
        touch(disk, "disk");
        on_clock(c.purge_scale, [] { in::purge_stale_state_once(); });
        EXPECT_EQ(pf::exists_nofollow(disk), !c.gone) << "purge";

        touch(disk, "disk");
        touch(in::setup_json_path(), "{}");
        auto r = on_clock(c.uninstall_scale, [] { return in::uninstall_runtime(); });
        if (c.gone) {
            ASSERT_TRUE(r) << in::display_install_error(r.error());
            EXPECT_FALSE(pf::exists_nofollow(in::state_root()));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), in::InstallError::wsl_step("wsl --unregister failed with exit code 1"));
            EXPECT_EQ(read_bytes(disk), "disk");
            EXPECT_TRUE(pf::exists_nofollow(in::setup_json_path()));
        }
        std::error_code ec;
        fs::remove_all(in::state_root(), ec);
    }
}

// Runs in a prefix of its own (scripts/windows-own-prefix.sh), where wsl.exe can be changed.
TEST(WindowsWslProgram, OnlyNoWslAtAllLetsThePurgeRun) {
    if (!qv::peers::FakeWslEnv::can_set_program())
        GTEST_SKIP() << "wsl.exe can be changed only in a prefix of this program's own";
    qv::peers::FakeWslEnv wsl;
    pf::ScopedClock clock{std::make_shared<pf::VirtualClock>()};
    TempDir dir;
    ScopedEnv pd("PROGRAMDATA", pf::path_text(dir.path()));
    const fs::path disk = in::distro_install_dir() / "ext4.vhdx";
    using qv::peers::WslProgram;
    struct Case {
        WslProgram program;
        const char* text;
        bool purged;
    } const cases[] = {
        {WslProgram::Missing, "wsl is not installed on this host", true},
        {WslProgram::Folder, "wsl could not be started on this host", false},
        {WslProgram::NotAProgram, "wsl could not be started on this host", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        wsl.set_program(c.program);
        touch(disk, "disk");
        in::purge_stale_state_once();
        EXPECT_EQ(pf::exists_nofollow(disk), !c.purged);

        touch(disk, "disk");
        touch(in::setup_json_path(), "{}");
        auto r = in::uninstall_runtime();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), in::InstallError::wsl_step(std::string("WSL is unavailable: ") + c.text));
        EXPECT_EQ(read_bytes(disk), "disk");
        EXPECT_TRUE(pf::exists_nofollow(in::setup_json_path()));
        std::error_code ec;
        fs::remove_all(in::state_root(), ec);
    }
    wsl.set_program(WslProgram::StandIn);
    EXPECT_TRUE(wsl.calls().empty());
}
