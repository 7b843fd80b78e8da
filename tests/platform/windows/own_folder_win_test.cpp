// Folders judged as their path names them, on the Windows half: access lists that let others in, the
// folders of another user's and the host links that the harness makes, which wine shows as reparse
// points. Wine shows the access list that it derives from a folder's mode bits rather than one given
// at its making, and knows no sticky folder (it shows /tmp as one that everyone may change): there a
// folder that everyone may write, of the harness's, shows what a list lets in, and a link of another
// account's in a shared folder is not shown.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "win_support.hpp"

namespace pf = qv::platform;
namespace fs = std::filesystem;
using qv::wintest::TempDir;

namespace {

// A folder made with the access list `sddl`.
void make_with(const fs::path& at, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    ASSERT_TRUE(CreateDirectoryW(at.c_str(), &attributes));
    LocalFree(sd);
}

std::optional<std::pair<DWORD, ULONGLONG>> id_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber, (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<std::pair<DWORD, ULONGLONG>> id_of(const fs::path& p) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    auto id = id_of(h);
    CloseHandle(h);
    return id;
}

}  // namespace

// What the access list lets others do: on the way, adding entries is fine (as ProgramData lets
// everyone add), deleting or renaming them is not; the folder that holds the state may let nobody
// else add either. A refusal names the account, what it may do and the icacls step that mends it.
TEST(WindowsOwnFolder, AnAccessListThatLetsOthersInIsRefusedAndLeftAsItIs) {
    if (qv::wintest::under_wine()) GTEST_SKIP() << "wine shows the list it derives from the mode bits";
    TempDir dir;
    // The user's own entry (inherited by what is made below) beside what Everyone is given.
    const std::wstring mine = L"(A;OICI;FA;;;" + qv::wintest::user_sid_text() + L")";
    struct Case {
        const char* name;
        const wchar_t* everyone;  // what Everyone is given on the folder "shared"
        const char* judged;       // below "shared", or "shared" itself
        std::string refusal;      // "" when it is the user's own; <shared> stands for the folder
    };
    const Case cases[] = {
        {"others may only add, on the way", L"(A;;0x100026;;;WD)", "shared\\mine", ""},
        {"others may only add, to the folder itself", L"(A;;0x100026;;;WD)", "shared",
         "Everyone may add entries to <shared>; run icacls \"<shared>\" /remove:g \"Everyone\""},
        {"others may delete entries, on the way", L"(A;;0x100060;;;WD)", "shared\\mine",
         "Everyone may delete entries in <shared>; run icacls \"<shared>\" /remove:g \"Everyone\""},
        {"others may rename it and change its list", L"(A;;0x50000;;;WD)", "shared\\mine",
         "Everyone may delete or rename and change the access list of <shared>; run icacls \"<shared>\" /remove:g "
         "\"Everyone\""},
        {"others may only read", L"(A;;FR;;;WD)", "shared", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path shared = dir.path() / ("shared-" + std::to_string(&c - cases));
        make_with(shared, (L"D:P" + mine + c.everyone).c_str());
        ASSERT_TRUE(CreateDirectoryW((shared / "mine").c_str(), nullptr));
        std::string judged = c.judged;
        judged.replace(0, 6, pf::path_text(shared.filename()));
        const auto result = pf::judge_own_folder(dir.path() / judged, pf::Missing::Refuse);
        std::string refusal = c.refusal;
        for (auto at = refusal.find("<shared>"); at != std::string::npos; at = refusal.find("<shared>"))
            refusal.replace(at, 8, pf::path_text(shared));
        EXPECT_EQ(result.refusal, refusal);
        EXPECT_EQ(static_cast<bool>(result), refusal.empty());
        if (!refusal.empty()) {
            EXPECT_EQ(result.error, pf::FolderTrust::OthersMayChange);
        }
    }
}

// The harness's fixtures: a link in a folder of the user's alone is followed and the folder it leads
// to is held; a link in a folder that everyone may change is not; another user's folder is refused.
TEST(WindowsOwnFolder, LinksAndForeignFoldersOfTheHarness) {
    auto fixtures = qv::wintest::link_fixtures();
    if (!fixtures) GTEST_SKIP() << "no fixtures from the harness";
    auto own = pf::open_own_folder(*fixtures / "root-link", pf::Missing::Refuse);
    ASSERT_TRUE(own.folder.held()) << own.refusal;
    EXPECT_EQ(own.folder.path(), *fixtures / "root-link");
    EXPECT_EQ(id_of(reinterpret_cast<HANDLE>(own.folder.native_handle())), id_of(*fixtures / "outside"));

    // A folder that everyone may write: on the way others may delete its entries; the folder that
    // holds the state, they may not even add to.
    const fs::path open = fs::path(*fixtures / "open").make_preferred();
    const std::string at = pf::path_text(open);
    const auto on_the_way = pf::judge_own_folder(open / "below", pf::Missing::Make);
    EXPECT_EQ(on_the_way.error, pf::FolderTrust::OthersMayChange);
    EXPECT_EQ(on_the_way.refusal,
              "Everyone may delete entries in and delete or rename " + at + "; run icacls \"" + at + "\" /remove:g \"Everyone\"");
    EXPECT_EQ(pf::judge_own_folder(open, pf::Missing::Make).refusal,
              "Everyone may add entries to, delete entries in and delete or rename " + at + "; run icacls \"" + at +
                  "\" /remove:g \"Everyone\"");
    EXPECT_FALSE(pf::exists_nofollow(open / "below"));

    const fs::path link = open / "link";
    const auto refused = pf::judge_own_folder(link / "below", pf::Missing::Make);
    EXPECT_EQ(refused.error, pf::FolderTrust::LinkNotFollowed) << refused.refusal;
    EXPECT_EQ(refused.refusal.rfind("the link " + pf::path_text(link) +
                                        " is not followed, as the folder that holds it may be changed by other "
                                        "accounts: Everyone may ",
                                    0),
              0u)
        << refused.refusal;
    EXPECT_FALSE(pf::exists_nofollow(*fixtures / "outside" / "below"));

    const fs::path foreign = fs::path(*fixtures / "foreign-state" / "quarnvale").make_preferred();
    if (pf::HeldFolder::open(foreign).trusted_owner()) GTEST_SKIP() << "the harness could not give a folder away";
    const auto theirs = pf::judge_own_folder(foreign / "images", pf::Missing::Make);
    EXPECT_EQ(theirs.error, pf::FolderTrust::AnotherOwner);
    EXPECT_EQ(theirs.refusal.rfind(pf::path_text(foreign) + " belongs to another account (", 0), 0u) << theirs.refusal;
    EXPECT_FALSE(pf::exists_nofollow(foreign / "images"));
}
