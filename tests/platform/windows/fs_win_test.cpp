#include <gtest/gtest.h>

#include "win_support.hpp"

#include <winioctl.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "adapter/runtime/token_store.hpp"
#include "platform/system/fs.hpp"

namespace pf = qv::platform;
namespace fs = std::filesystem;
using qv::wintest::owner_only;
using qv::wintest::ScopedEnv;
using qv::wintest::TempDir;

namespace {

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A directory junction made as Windows makes one; false where the file system cannot (wine).
bool make_junction(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    // The mount-point reparse buffer: tag, length, then the substitute and print names.
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).native();
    const std::wstring print = fs::absolute(target).native();
    std::vector<unsigned char> buf(16 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
    auto put16 = [&](std::size_t at, std::size_t v) { buf[at] = v & 0xFF, buf[at + 1] = (v >> 8) & 0xFF; };
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    put16(4, buf.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * 2);
    put16(12, (substitute.size() + 1) * 2);
    put16(14, print.size() * 2);
    std::memcpy(buf.data() + 16, substitute.data(), substitute.size() * 2);
    std::memcpy(buf.data() + 16 + (substitute.size() + 1) * 2, print.data(), print.size() * 2);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                              &returned, nullptr);
    CloseHandle(h);
    if (!ok) RemoveDirectoryW(link.c_str());
    return ok;
}

}  // namespace

TEST(WindowsFs, TokenSaveAndReplaceStayOwnerOnly) {
    TempDir dir;
    ScopedEnv app("APPDATA", pf::path_text(dir.path() / L"caf\u00e9"));
    ScopedEnv file("QUARNVALE_OPERATOR_TOKEN_FILE", std::nullopt);
    const fs::path path = qv::runtime::operator_token_path();
    const fs::path temp = qv::runtime::operator_token_temp_path(path);

    ASSERT_TRUE(qv::runtime::save_operator_token_file(path, "  first-token \r\n"));
    EXPECT_EQ(read_bytes(path), "first-token");
    EXPECT_TRUE(owner_only(path));
    EXPECT_TRUE(owner_only(path.parent_path()));
    EXPECT_FALSE(pf::exists_nofollow(temp));

    ASSERT_TRUE(qv::runtime::save_operator_token_file(path, "second-token"));
    EXPECT_EQ(read_bytes(path), "second-token");
    EXPECT_TRUE(owner_only(path));
    EXPECT_FALSE(pf::exists_nofollow(temp));
    EXPECT_EQ(qv::runtime::read_operator_token(path), "second-token");

    // A file made without the helpers is not owner-only: the check above has teeth.
    std::ofstream(dir.path() / "plain.txt") << "x";
    EXPECT_FALSE(owner_only(dir.path() / "plain.txt"));
}

TEST(WindowsFs, TokenThatCannotReplaceItsTargetLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path path = dir.path() / "operator-token";
    fs::create_directory(path);  // a folder where the file should go
    auto r = qv::runtime::save_operator_token_file(path, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(qv::service_error_text(r.error()),
              "could not store the operator token: the operator token file cannot be finalized");
    EXPECT_FALSE(pf::exists_nofollow(qv::runtime::operator_token_temp_path(path)));
}

TEST(WindowsFs, PrivateWriteReplacesAWideOpenFile) {
    TempDir dir;
    const fs::path p = dir.path() / "state";
    std::ofstream(p) << "old and longer";
    ASSERT_FALSE(owner_only(p));
    ASSERT_TRUE(pf::write_private_file(p, "new"));
    EXPECT_EQ(read_bytes(p), "new");
    EXPECT_TRUE(owner_only(p));
    EXPECT_FALSE(pf::write_private_file(dir.path(), "x"));  // never over a folder
}

TEST(WindowsFs, ReplaceAndReadWholeFiles) {
    TempDir dir;
    const fs::path a = dir.path() / "a.tmp", b = dir.path() / "b";
    ASSERT_TRUE(pf::write_private_file(a, "fresh"));
    ASSERT_TRUE(pf::write_private_file(b, "stale"));
    ASSERT_TRUE(pf::replace_file(a, b));
    EXPECT_FALSE(pf::exists_nofollow(a));
    std::string text;
    EXPECT_FALSE(pf::read_whole_file(b, text));
    EXPECT_EQ(text, "fresh");
    EXPECT_EQ(pf::read_whole_file(dir.path() / "missing", text), std::errc::no_such_file_or_directory);
    EXPECT_EQ(pf::read_whole_file(dir.path(), text), std::errc::is_a_directory);
    EXPECT_FALSE(pf::replace_file(dir.path() / "missing", b));
}

TEST(WindowsFs, RefusedWritesAndFoldersNameTheirReason) {
    TempDir dir;
    fs::create_directory(dir.path() / "folder");
    std::ofstream(dir.path() / "file") << "x";
    // Each refusal of the layer's own carries its reason, not whatever the system reported last.
    SetLastError(ERROR_SUCCESS);
    std::error_code ec;
    EXPECT_FALSE(pf::write_private_file(dir.path() / "folder", "x", ec));
    EXPECT_EQ(ec, std::errc::is_a_directory);
    SetLastError(ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(pf::create_private_dirs(dir.path() / "file" / "sub", ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
    EXPECT_FALSE(pf::create_private_dirs(dir.path() / "file", ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
    EXPECT_TRUE(pf::create_private_dirs(dir.path() / "folder" / "a" / "b", ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(pf::write_private_file(dir.path() / "folder" / "a" / "b" / "f", "x", ec));
    EXPECT_FALSE(ec);
}

TEST(WindowsFs, RemovesATreeWithReadOnlyFiles) {
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "a" / "b");
    std::ofstream(tree / "a" / "b" / "locked") << "x";
    SetFileAttributesW((tree / "a" / "b" / "locked").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW((tree / "a").c_str(), FILE_ATTRIBUTE_READONLY);
    std::ofstream(tree / L"caf\u00e9.txt") << "y";
    EXPECT_EQ(pf::remove_tree_nofollow(tree), pf::RemoveResult::Removed);
    EXPECT_FALSE(pf::exists_nofollow(tree));
    EXPECT_EQ(pf::remove_tree_nofollow(tree), pf::RemoveResult::Gone);
    EXPECT_TRUE(pf::write_private_file(dir.path() / "f", "x"));
    EXPECT_TRUE(pf::remove_file(dir.path() / "f"));
    EXPECT_FALSE(pf::remove_file(dir.path() / "f"));
}

TEST(WindowsFs, RemovalLeavesALinksTargetAlone) {
    TempDir dir;
    fs::path outside = dir.path() / "outside";
    fs::path tree = dir.path() / "tree";
    fs::create_directories(outside);
    fs::create_directories(tree / "sub");
    std::ofstream(outside / "keep.txt") << "precious";
    std::ofstream(tree / "sub" / "f") << "x";
    fs::path link = tree / "sub" / "link";
    const bool junction = make_junction(link, outside);
    if (!junction) {
        // Wine cannot make junctions; the harness made the same layout with host links, which wine
        // shows to the program as reparse points.
        auto fixtures = qv::wintest::link_fixtures();
        if (!fixtures) GTEST_SKIP() << "no junctions here and no link fixtures from the harness";
        outside = *fixtures / "outside";
        tree = *fixtures / "tree";
        link = tree / "sub" / "link";
    }
    ASSERT_TRUE(pf::is_link_nofollow(link));
    EXPECT_FALSE(pf::is_dir_nofollow(link));
    EXPECT_TRUE(pf::is_dir_nofollow(tree / "sub"));

    auto result = pf::remove_tree_nofollow(tree);
    EXPECT_EQ(read_bytes(outside / "keep.txt"), "precious");
    EXPECT_TRUE(fs::is_directory(outside));
    EXPECT_FALSE(pf::exists_nofollow(tree / "sub" / "f"));
    if (junction) {
        EXPECT_EQ(result, pf::RemoveResult::Removed);
        EXPECT_FALSE(pf::exists_nofollow(tree));
    } else {
        // Wine cannot remove a host link through Windows calls; what counts is the target.
        EXPECT_EQ(result == pf::RemoveResult::Removed, !pf::exists_nofollow(tree));
    }
    // The link given as the tree itself: removed as a link at most, its target untouched.
    if (auto fixtures = qv::wintest::link_fixtures(); fixtures && !junction) {
        pf::remove_tree_nofollow(*fixtures / "root-link");
        EXPECT_EQ(read_bytes(outside / "keep.txt"), "precious");
    }
}

TEST(WindowsFs, PrivateWriteNeverFollowsALink) {
    TempDir dir;
    std::ofstream(dir.path() / "keep.txt") << "precious";
    const fs::path link = dir.path() / "link";
    CreateSymbolicLinkW(link.c_str(), (dir.path() / "keep.txt").c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // Wine shows host file links as plain files and makes none itself; Windows without developer
    // mode refuses the unprivileged link.
    if (!pf::is_link_nofollow(link)) GTEST_SKIP() << "no file link could be made here";
    EXPECT_FALSE(pf::write_private_file(link, "overwritten"));
    EXPECT_EQ(read_bytes(dir.path() / "keep.txt"), "precious");
    EXPECT_TRUE(pf::remove_file(link));
    EXPECT_EQ(read_bytes(dir.path() / "keep.txt"), "precious");
}
