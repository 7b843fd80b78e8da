// PlainFile on both halves of the platform layer (here, and under wine in the Windows build): a new
// file takes only the name it is made at, and an existing file opens only as a regular file of one
// name. Links to files are made only where the system lets the test make them (not under wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/system/fs.hpp"
#include "platform/system/plain_file.hpp"
#include "platform/system/own_folder.hpp"
#ifdef _WIN32
#include "win_support.hpp"
#endif

namespace pf = qv::platform;
namespace fs = std::filesystem;

namespace {

struct ScratchDir {
    ScratchDir() : path(fs::temp_directory_path() / ("qv-plain-file-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(path / "elsewhere" / "folder");
        std::ofstream(path / "elsewhere" / "file", std::ios::binary) << "precious";
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path file() const { return path / "elsewhere" / "file"; }
    fs::path folder() const { return path / "elsewhere" / "folder"; }
    fs::path path;
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Puts what stands at the name `at` before the call; the name the case then uses (`at`, or a link
// the harness made), or nothing when the system does not let the test make it.
using Plant = std::function<std::optional<fs::path>(const ScratchDir&, const fs::path& at)>;
std::optional<fs::path> made(const fs::path& at, bool ok) { return ok ? std::optional<fs::path>(at) : std::nullopt; }
const Plant kNothing = [](const ScratchDir&, const fs::path& at) { return made(at, true); };
const Plant kFile = [](const ScratchDir&, const fs::path& at) {
    return made(at, static_cast<bool>(std::ofstream(at, std::ios::binary) << "old"));
};
const Plant kFolder = [](const ScratchDir&, const fs::path& at) { return made(at, fs::create_directory(at)); };
const Plant kSecondName = [](const ScratchDir& d, const fs::path& at) {
    std::error_code ec;
    fs::create_hard_link(d.file(), at, ec);
    return made(at, !ec);
};
const Plant kFileLink = [](const ScratchDir& d, const fs::path& at) {
    std::error_code ec;
    fs::create_symlink(d.file(), at, ec);
    return made(at, !ec);
};
// A link to a folder; under wine, which cannot make one, the harness's host link (a reparse point).
const Plant kFolderLink = [](const ScratchDir& d, const fs::path& at) {
    std::error_code ec;
    fs::create_directory_symlink(d.folder(), at, ec);
    if (!ec) return made(at, true);
#ifdef _WIN32
    if (auto fixtures = qv::wintest::link_fixtures()) return made(*fixtures / "root-link", true);
#endif
    return made(at, false);
};

// A case of a table: what stands at the name, and the refusal it meets (none: it is taken).
struct PlantCase {
    const char* name;
    Plant plant;
    std::optional<std::errc> refused;
};

}  // namespace

TEST(PlatformPlainFile, NewFileTakesOnlyItsName) {
    const PlantCase cases[] = {
        {"nothing there", kNothing, std::nullopt},
        {"an old file", kFile, std::nullopt},
        {"a second name of a file elsewhere", kSecondName, std::nullopt},
        {"a link to a file elsewhere", kFileLink, std::nullopt},
        {"a folder", kFolder, std::errc::is_a_directory},
    };
    for (const auto& c : cases) for (bool held : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (held ? ", in a held folder" : ", by its path"));
        ScratchDir d;
        const auto planted = c.plant(d, d.path / "a.part");
        if (!planted) {
            std::printf("skipped \"%s\": the system does not let this test make it\n", c.name);
            continue;
        }
        const fs::path at = *planted;
        std::error_code ec;
        const auto dir = pf::HeldFolder::open_reached(d.path);
        auto out = held ? pf::PlainFile::create_new(dir, at.filename(), ec) : pf::PlainFile::create_new(at, ec);
        if (c.refused) {
            ASSERT_FALSE(out);
            EXPECT_EQ(ec, *c.refused) << ec.message();
            EXPECT_TRUE(fs::is_directory(at));
            continue;
        }
        ASSERT_TRUE(out) << ec.message();
        EXPECT_TRUE(out->write("new bytes", ec)) << ec.message();
        EXPECT_TRUE(out->close(ec)) << ec.message();
        EXPECT_EQ(read(at), "new bytes");
        EXPECT_FALSE(fs::is_symlink(at));
        EXPECT_EQ(fs::hard_link_count(at), 1u);
        EXPECT_EQ(read(d.file()), "precious");
        EXPECT_EQ(fs::hard_link_count(d.file()), 1u);
    }
}

TEST(PlatformPlainFile, ExistingFileOpensOnlyAsAPlainFile) {
    const PlantCase cases[] = {
        {"a plain file", kFile, std::nullopt},
        {"nothing", kNothing, std::errc::no_such_file_or_directory},
        {"a folder", kFolder, std::errc::is_a_directory},
        {"a second name of a file elsewhere", kSecondName, std::errc::too_many_links},
        {"a link to a file", kFileLink, std::errc::too_many_symbolic_link_levels},
        {"a link to a folder", kFolderLink, std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : cases) for (bool held : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (held ? ", in a held folder" : ", by its path"));
        ScratchDir d;
        const auto planted = c.plant(d, d.path / "a.tar");
        if (!planted) {
            std::printf("skipped \"%s\": the system does not let this test make it\n", c.name);
            continue;
        }
        std::error_code ec;
        // The harness's own link (under wine) lies in a folder of its own.
        const auto dir = pf::HeldFolder::open_reached(planted->parent_path());
        auto in = held ? pf::PlainFile::open_existing(dir, planted->filename(), ec) : pf::PlainFile::open_existing(*planted, ec);
        if (c.refused) {
            EXPECT_FALSE(in);
            EXPECT_EQ(ec, *c.refused) << ec.message();
            continue;
        }
        ASSERT_TRUE(in) << ec.message();
        char buf[16];
        auto n = in->read(buf, sizeof buf, ec);
        ASSERT_TRUE(n) << ec.message();
        EXPECT_EQ(std::string(buf, *n), "old");
        n = in->read(buf, sizeof buf, ec);
        ASSERT_TRUE(n) << ec.message();
        EXPECT_EQ(*n, 0u);
    }
}

// Folders made, files moved and names taken inside a held folder: one component at a time, never
// through a link.
TEST(PlatformPlainFile, HeldFolderMakesFoldersAndMovesFilesByTheirNamesAlone) {
    ScratchDir d;
    const auto dir = pf::HeldFolder::open_reached(d.path);
    ASSERT_TRUE(dir.held());
    std::error_code ec;

    const PlantCase folders[] = {
        {"nothing there", kNothing, std::nullopt},
        {"a folder", kFolder, std::nullopt},
        {"a file", kFile, std::errc::not_a_directory},
        {"a link to a folder elsewhere", kFolderLink, std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : folders) {
        SCOPED_TRACE(c.name);
        const fs::path at = d.path / (std::string("sub-") + std::to_string(&c - folders));
        const auto planted = c.plant(d, at);
        if (!planted || planted->parent_path() != d.path) {
            std::printf("skipped \"%s\": the system does not let this test make it\n", c.name);
            continue;
        }
        auto sub = pf::make_private_folder(dir, at.filename(), ec);
        if (c.refused) {
            EXPECT_FALSE(sub.held());
            EXPECT_EQ(ec, *c.refused) << ec.message();
            continue;
        }
        ASSERT_TRUE(sub.held()) << ec.message();
        EXPECT_EQ(pf::not_own_folder(sub), std::nullopt);
        auto out = pf::PlainFile::create_new(sub, "inside", ec);
        ASSERT_TRUE(out) << ec.message();
        EXPECT_TRUE(out->write("made inside", ec) && out->close(ec)) << ec.message();
        EXPECT_EQ(read(at / "inside"), "made inside");
    }
    EXPECT_TRUE(fs::is_empty(d.folder()));
    EXPECT_EQ(read(d.file()), "precious");

    // A move replaces the file at the other name; a missing one fails.
    std::ofstream(d.path / "a.part", std::ios::binary) << "new";
    std::ofstream(d.path / "a", std::ios::binary) << "old";
    EXPECT_TRUE(pf::rename_in(dir, "a.part", "a", ec)) << ec.message();
    EXPECT_EQ(read(d.path / "a"), "new");
    EXPECT_FALSE(fs::exists(d.path / "a.part"));
    EXPECT_FALSE(pf::rename_in(dir, "a.part", "a", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();

    // Only single names: nothing reaches past the held folder.
    for (const char* name : {"elsewhere/file", "..", ".", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(pf::PlainFile::create_new(dir, name, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_FALSE(pf::PlainFile::open_existing(dir, name, ec));
        EXPECT_FALSE(pf::make_private_folder(dir, name, ec).held());
        EXPECT_FALSE(pf::rename_in(dir, "a", name, ec));
    }
    EXPECT_EQ(read(d.file()), "precious");
}

// Below a folder whose name ends in a dot, which on Windows only the extended form of a path
// reaches: a folder made, held, and written in relative to the handles, never at the name without
// the dot.
TEST(PlatformPlainFile, HeldFoldersReachWhatOnlyExtendedPathsName) {
    ScratchDir d;
    const fs::path dotted = d.path / "ends in a dot." / "images";
    // std::filesystem cannot remove it on Windows, and spins trying: it goes here first.
    struct Removed {
        fs::path tree;
        ~Removed() { pf::remove_tree_nofollow(tree); }
    } removed{dotted.parent_path()};
    std::error_code ec;
    ASSERT_TRUE(pf::create_private_dirs(dotted, ec)) << ec.message();
    const auto images = pf::HeldFolder::open_reached(dotted);
    ASSERT_TRUE(images.held());
    EXPECT_EQ(pf::not_own_folder(images), std::nullopt);
    const auto agents = pf::make_private_folder(images, "agents", ec);
    ASSERT_TRUE(agents.held()) << ec.message();
    auto out = pf::PlainFile::create_new(agents, "b.part", ec);
    ASSERT_TRUE(out) << ec.message();
    EXPECT_TRUE(out->write("dotted", ec) && out->close(ec)) << ec.message();
    EXPECT_TRUE(pf::rename_in(agents, "b.part", "b", ec)) << ec.message();
    auto in = pf::PlainFile::open_existing(agents, "b", ec);
    ASSERT_TRUE(in) << ec.message();
    char buf[16];
    const auto n = in->read(buf, sizeof buf, ec);
    ASSERT_TRUE(n) << ec.message();
    EXPECT_EQ(std::string(buf, *n), "dotted");
    EXPECT_EQ(pf::path_kind(d.path / "ends in a dot"), pf::PathKind::Missing);
}
