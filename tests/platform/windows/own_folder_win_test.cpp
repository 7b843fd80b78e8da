// Folders judged as their path names them, on the Windows half: access lists that let others in, the
// folders of another user's and the host links that the harness makes, which wine shows as reparse
// points. Wine shows the access list that it derives from a folder's mode bits rather than one given
// at its making, and knows no sticky folder (it shows /tmp as one that everyone may change): there a
// folder that everyone may write, of the harness's, shows what a list lets in, and a link of another
// account's in a shared folder is not shown. The rule that judges a list is tried on lists as Windows
// keeps them on kernel objects, whose lists wine keeps as given.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/own_folder_win.hpp"
#include "win_support.hpp"

namespace pf = qv::platform;
namespace win = qv::platform::win;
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

// An event guarded by the security descriptor `sddl` ("<me>" standing for the user's SID), and its
// owner and list as the system keeps them.
class GuardedEvent {
public:
    explicit GuardedEvent(std::wstring sddl) {
        for (auto at = sddl.find(L"<me>"); at != std::wstring::npos; at = sddl.find(L"<me>"))
            sddl.replace(at, 4, qv::wintest::user_sid_text());
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &given_, nullptr))
            return;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, given_, FALSE};
        // Wine reads "D:NO_ACCESS_CONTROL" as an empty list, which lets nobody in: no list is given as such.
        SECURITY_DESCRIPTOR no_list{};
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        if (sddl.ends_with(L"D:NO_ACCESS_CONTROL")) {
            if (!InitializeSecurityDescriptor(&no_list, SECURITY_DESCRIPTOR_REVISION) ||
                !GetSecurityDescriptorOwner(given_, &owner, &defaulted) ||
                !SetSecurityDescriptorOwner(&no_list, owner, FALSE) ||
                !SetSecurityDescriptorDacl(&no_list, TRUE, nullptr, FALSE))
                return;
            attributes.lpSecurityDescriptor = &no_list;
        }
        event_ = CreateEventW(&attributes, TRUE, FALSE, nullptr);
        if (event_ == nullptr || GetSecurityInfo(event_, SE_KERNEL_OBJECT,
                                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner_,
                                                 nullptr, &dacl_, nullptr, &kept_) != ERROR_SUCCESS)
            kept_ = nullptr;
    }
    ~GuardedEvent() {
        if (kept_ != nullptr) LocalFree(kept_);
        if (given_ != nullptr) LocalFree(given_);
        if (event_ != nullptr) CloseHandle(event_);
    }
    GuardedEvent(const GuardedEvent&) = delete;
    GuardedEvent& operator=(const GuardedEvent&) = delete;
    bool ok() const { return kept_ != nullptr; }
    std::optional<win::ListFault> judged(win::ListRole role) const {
        return win::judge_access_list(owner_, dacl_, role);
    }

private:
    HANDLE event_ = nullptr;
    PSECURITY_DESCRIPTOR given_ = nullptr;
    PSECURITY_DESCRIPTOR kept_ = nullptr;
    PSID owner_ = nullptr;
    PACL dacl_ = nullptr;
};

const wchar_t* const kTrustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const wchar_t* const kAnotherUser = L"S-1-5-21-1004336348-1177238915-682003330-1001";

// The default lists of Windows 10 and 11, from what icacls shows (the mandatory label of C:\ is not
// part of its list). C:\: Authenticated Users may make folders in it, and whatever inherits from it
// they may modify.
const wchar_t* const kDriveRoot =
    L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
const wchar_t* const kUsers =
    L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;;0x1200a9;;;WD)"
    L"(A;OICIIO;GXGR;;;WD)";
const wchar_t* const kRoaming = L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;<me>)";
// C:\ProgramData: Users may write data and attributes to it and to every folder below it (CI), and
// the maker of each has full control of it.
const wchar_t* const kProgramData =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)";
// What a folder (or junction) made in ProgramData inherits, with its maker's entry: "<maker>".
std::wstring made_in_program_data(const std::wstring& maker) {
    return L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;" + maker +
           L")(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)";
}

}  // namespace

// The rule on an owner and a list: who may do what to the object, read in the order Windows reads
// the entries, and what matters for a folder passed on the way (deleting or renaming entries,
// changing the list or owner), for the folder that holds the state (adding entries too) and for a
// link (writing its data or attributes, which re-points it, too). MayAddOnly: passed on the way and
// refused for the state, as C:\ is.
TEST(WindowsAccessList, ListsAsWindowsKeepsThemAreJudgedForEachRole) {
    using R = win::ListRole;
    enum class Outcome { Accepted, MayAddOnly, AnotherOwner, OthersMayChange };
    struct Case {
        const char* name;
        std::wstring owner;  // as SDDL names it
        std::wstring dacl;
        R role;
        Outcome outcome;
    };
    const std::wstring own = L"D:P(A;OICI;FA;;;<me>)";
    // What keeps others from writing to a folder: adding and deleting entries, deleting it, writing
    // its attributes, its list and its owner.
    const std::wstring no_writing = L"0xd0146";
    const Case cases[] = {
        {"C:\\", kTrustedInstaller, kDriveRoot, R::OnTheWay, Outcome::MayAddOnly},
        {"C:\\Users", L"SY", kUsers, R::OnTheWay, Outcome::Accepted},
        {"the user's AppData\\Roaming", L"<me>", kRoaming, R::Own, Outcome::Accepted},
        {"C:\\ProgramData", L"SY", kProgramData, R::OnTheWay, Outcome::MayAddOnly},
        {"a folder an installer made in ProgramData", L"BA", made_in_program_data(L"BA"), R::OnTheWay,
         Outcome::MayAddOnly},
        {"a folder the user made in ProgramData", L"<me>", made_in_program_data(L"<me>"), R::OnTheWay,
         Outcome::MayAddOnly},
        {"a junction the user made in ProgramData: Users may re-point it", L"<me>", made_in_program_data(L"<me>"),
         R::Link, Outcome::OthersMayChange},
        {"a link of the administrators', which only they may change", L"BA", L"D:P(A;;FA;;;BA)(A;;0x1200a9;;;BU)",
         R::Link, Outcome::Accepted},

        {"another account's folder", kAnotherUser, own, R::OnTheWay, Outcome::AnotherOwner},
        {"another account's link", kAnotherUser, own, R::Link, Outcome::AnotherOwner},
        {"no list at all", L"<me>", L"D:NO_ACCESS_CONTROL", R::OnTheWay, Outcome::OthersMayChange},

        {"writing denied to Users before their allow", L"<me>", own + L"(D;;" + no_writing + L";;;BU)(A;;FA;;;BU)",
         R::Own, Outcome::Accepted},
        {"writing denied to Users after their allow", L"<me>", own + L"(A;;FA;;;BU)(D;;" + no_writing + L";;;BU)",
         R::Own, Outcome::OthersMayChange},
        {"writing denied to Everyone holds for Users", L"<me>", own + L"(D;;" + no_writing + L";;;WD)(A;;FA;;;BU)",
         R::Link, Outcome::Accepted},
        {"writing denied to Users holds not for all of Everyone", L"<me>",
         own + L"(D;;" + no_writing + L";;;BU)(A;;FA;;;WD)", R::OnTheWay, Outcome::OthersMayChange},
        {"adding denied to Users leaves them deleting", L"<me>", own + L"(D;;0x6;;;BU)(A;;0x1301bf;;;BU)",
         R::OnTheWay, Outcome::OthersMayChange},

        {"an inherit-only entry is for what is made inside", L"<me>", own + L"(A;OICIIO;FA;;;WD)", R::Own,
         Outcome::Accepted},
        {"an entry inherited below applies here too", L"<me>", own + L"(A;OICI;0x1301bf;;;WD)", R::OnTheWay,
         Outcome::OthersMayChange},

        {"generic write lets Users add, not delete", L"<me>", own + L"(A;;GW;;;BU)", R::OnTheWay,
         Outcome::MayAddOnly},
        {"generic write lets Users re-point a link", L"<me>", own + L"(A;;GW;;;BU)", R::Link,
         Outcome::OthersMayChange},
        {"generic all", L"<me>", own + L"(A;;GA;;;AU)", R::OnTheWay, Outcome::OthersMayChange},
        {"generic read and execute", L"<me>", own + L"(A;;GRGX;;;WD)", R::Link, Outcome::Accepted},

        {"CREATOR OWNER stands for nobody here", L"<me>", own + L"(A;;FA;;;CO)", R::Own, Outcome::Accepted},
        {"OWNER RIGHTS are the owner's", L"SY", L"D:P(A;;FA;;;OW)(A;;0x1200a9;;;WD)", R::Own, Outcome::Accepted},

        {"Everyone may read", L"<me>", own + L"(A;;FR;;;WD)", R::Own, Outcome::Accepted},
        {"Authenticated Users may modify", L"<me>", own + L"(A;;0x1301bf;;;AU)", R::OnTheWay,
         Outcome::OthersMayChange},
        {"Users may change the list", L"<me>", own + L"(A;;WD;;;BU)", R::OnTheWay, Outcome::OthersMayChange},
        {"Users may write attributes", L"<me>", own + L"(A;;0x100;;;BU)", R::Link, Outcome::OthersMayChange},
    };
    auto code_of = [](const std::optional<win::ListFault>& f) {
        return f ? std::optional<pf::FolderTrust>(f->code) : std::nullopt;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GuardedEvent object(L"O:" + c.owner + c.dacl);
        ASSERT_TRUE(object.ok()) << GetLastError();
        std::optional<pf::FolderTrust> refused;
        if (c.outcome == Outcome::AnotherOwner) refused = pf::FolderTrust::AnotherOwner;
        if (c.outcome == Outcome::OthersMayChange) refused = pf::FolderTrust::OthersMayChange;
        EXPECT_EQ(code_of(object.judged(c.role)), refused);
        if (c.outcome == Outcome::MayAddOnly) {
            EXPECT_EQ(code_of(object.judged(R::Own)), pf::FolderTrust::OthersMayChange) << "for the state";
        }
    }
}

// The refusals name the object, the account and what its list grants it, and the icacls step that
// mends it, on the link itself (/L) for a link: its target's list is not at fault.
TEST(WindowsAccessList, RefusalsNameTheAccountWhatItMayDoAndTheFix) {
    using R = win::ListRole;
    const std::string at = "C:\\ProgramData\\quarnvale";
    struct Case {
        const char* name;
        std::wstring sddl;
        R role;
        std::string refusal;
    };
    const Case cases[] = {
        {"a junction the user made in ProgramData", L"O:<me>" + made_in_program_data(L"<me>"), R::Link,
         "the link " + at + " is not followed, as other accounts may change it: BUILTIN\\Users may change the "
         "target of " + at + "; remove the link, or run icacls \"" + at + "\" /inheritance:d /L, then icacls \"" +
             at + "\" /remove:g \"BUILTIN\\Users\" /L"},
        {"a link that everyone may do everything to", L"O:<me>D:NO_ACCESS_CONTROL", R::Link,
         "the link " + at + " is not followed, as other accounts may change it: Everyone may take full control of " +
             at + "; remove the link, or give it an access list of your own"},
        {"another account's link", std::wstring(L"O:") + kAnotherUser + L"D:P(A;;FA;;;<me>)", R::Link,
         "the link " + at + " is not followed, as other accounts may change it: " + at +
             " belongs to another account (S-1-5-21-1004336348-1177238915-682003330-1001); remove the link"},
        {"a folder that Users may write to", L"O:<me>D:P(A;;FA;;;<me>)(A;;GW;;;BU)", R::Own,
         "BUILTIN\\Users may add entries to " + at + "; run icacls \"" + at + "\" /remove:g \"BUILTIN\\Users\""},
        {"a folder that Authenticated Users may do everything to", L"O:<me>D:P(A;;FA;;;<me>)(A;;GA;;;AU)", R::OnTheWay,
         "NT AUTHORITY\\Authenticated Users may take full control of " + at + "; run icacls \"" + at +
             "\" /remove:g \"NT AUTHORITY\\Authenticated Users\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GuardedEvent object(c.sddl);
        ASSERT_TRUE(object.ok()) << GetLastError();
        const auto judged = object.judged(c.role);
        ASSERT_TRUE(judged);
        const pf::detail::Fault fault = win::access_list_fault(*judged, at, c.role);
        EXPECT_EQ(c.role == R::Link ? win::link_refusal(at, fault) : pf::detail::folder_text(fault), c.refusal);
    }
}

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

    // A link whose own list lets others write to it is not followed, wherever it lies: wine shows a
    // host link with its target's list, and this one leads to the folder that everyone may write.
    if (qv::wintest::under_wine()) {
        const fs::path to_open = fs::path(*fixtures / "to-open").make_preferred();
        const std::string link_at = pf::path_text(to_open);
        const auto changeable = pf::judge_own_folder(to_open / "below", pf::Missing::Make);
        EXPECT_EQ(changeable.error, pf::FolderTrust::LinkNotFollowed);
        EXPECT_EQ(changeable.refusal,
                  "the link " + link_at + " is not followed, as other accounts may change it: Everyone may change the "
                  "target of, delete entries in and delete or rename " + link_at +
                      "; remove the link, or run icacls \"" + link_at + "\" /remove:g \"Everyone\" /L");
        EXPECT_FALSE(pf::exists_nofollow(open / "below"));
    }

    const fs::path foreign = fs::path(*fixtures / "foreign-state" / "quarnvale").make_preferred();
    if (pf::HeldFolder::open(foreign).trusted_owner()) GTEST_SKIP() << "the harness could not give a folder away";
    const auto theirs = pf::judge_own_folder(foreign / "images", pf::Missing::Make);
    EXPECT_EQ(theirs.error, pf::FolderTrust::AnotherOwner);
    EXPECT_EQ(theirs.refusal.rfind(pf::path_text(foreign) + " belongs to another account (", 0), 0u) << theirs.refusal;
    EXPECT_FALSE(pf::exists_nofollow(foreign / "images"));
}
