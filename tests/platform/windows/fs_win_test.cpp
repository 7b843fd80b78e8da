#include <gtest/gtest.h>

#include "win_support.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "adapter/runtime/token_store.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/held_folder.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/win_util.hpp"
#include "wsl/setup.hpp"

namespace pf = qv::platform;
namespace fs = std::filesystem;
using qv::wintest::owner_only;
using qv::wintest::ScopedEnv;
using qv::wintest::read_bytes;
using qv::wintest::TempDir;

namespace {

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

// A handle held on a file by someone else (a scanner, an indexer), sharing everything; what it read
// of the file is kept when it lets go.
struct OtherHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string seen;
    explicit OtherHandle(const fs::path& p)
        : h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, 0, nullptr)) {}
    ~OtherHandle() { let_go(); }
    void let_go() {
        if (h == INVALID_HANDLE_VALUE) return;
        char buf[256];
        DWORD n = 0;
        if (ReadFile(h, buf, sizeof buf, &n, nullptr)) seen.assign(buf, n);
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

// The names in `dir` that the token file at `token` takes for temporary files of its saves.
std::vector<std::string> token_temporaries(const fs::path& token) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(token.parent_path()))
        if (qv::runtime::is_operator_token_temp_name(token, e.path().filename())) names.push_back(pf::path_text(e.path().filename()));
    return names;
}

// The process-wide clock, whose pauses (the retries of a save) skip the wait and let `on_pause` run
// once, and `on_every_pause` each time: the other handle lets go while the save waits for it.
class PauseHook final : public pf::Clock {
public:
    explicit PauseHook(std::function<void()> on_pause) : on_pause_(std::move(on_pause)) {}
    pf::TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(pf::Duration) override {
        ++pauses;
        if (auto f = std::exchange(on_pause_, nullptr)) f();
        if (on_every_pause) on_every_pause();
    }
    pf::Duration to_real(pf::Duration d) override { return d; }
    int pauses = 0;
    std::function<void()> on_every_pause;

private:
    std::function<void()> on_pause_;
};

}  // namespace

TEST(WindowsFs, SavesSucceedBesideAReaderAndReadersSeeWholeFiles) {
    TempDir dir;
    const fs::path token = dir.path() / "operator-token";
    ASSERT_TRUE(qv::runtime::save_operator_token_file(token, "token-a"));
    EXPECT_TRUE(qv::wintest::saves_beside_a_reader(
        token, 200, [&](int i) { return qv::runtime::save_operator_token_file(token, i % 2 ? "token-a" : "token-b").has_value(); },
        [&] { return qv::runtime::read_operator_token(token); }, {"token-a", "token-b"}));

    // The setup record, written by the setup program through a temporary file, as saves are.
    const fs::path setup = dir.path() / "setup.json";
    auto record = [](int i) {
        return R"({"bundleVersion":")" + std::to_string(i % 2) + R"(","distro":"quarnvale-ubuntu","repoCommit":"c","provisionedAt":"t"})";
    };
    ASSERT_TRUE(pf::write_private_file(setup, record(0)));
    EXPECT_TRUE(qv::wintest::saves_beside_a_reader(
        setup, 200,
        [&](int i) { return pf::write_private_file(dir.path() / "setup.tmp", record(i)) && pf::replace_file(dir.path() / "setup.tmp", setup); },
        [&]() -> std::optional<std::string> {
            auto r = qv::installer::read_setup_json(setup);
            if (!r) return std::nullopt;
            return r->bundle_version;
        },
        {"0", "1"}));
}

TEST(WindowsFs, AHandleInTheWayOnlyDelaysASave) {
    // Windows replaces a file that others hold open (sharing delete access) at once, and they read on
    // in the old file; wine, and file systems without POSIX renames, refuse that while the handle is
    // open, so there the save waits for it to go. Either way the save succeeds and the other handle
    // read the old file whole. A read-only old file is replaced as well (wine would replace one
    // even before; Windows refused it).
    struct Case {
        const char* name;
        bool hold_target;     // a reader holds the token file itself
        bool pending_temp;    // a cut save's temporary file, deleted by someone who still holds it
        bool read_only_target;
    };
    const Case cases[] = {
        {"a reader holds the token file", true, false, false},
        {"a cut save's temporary file, its delete pending", false, true, false},
        {"the token file is read-only", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "operator-token";
        const fs::path temp = dir.path() / "operator-token.0123456789abcdef.quarnvale-tmp";
        ASSERT_TRUE(qv::runtime::save_operator_token_file(path, "old-token"));
        std::optional<OtherHandle> other;
        if (c.hold_target) other.emplace(path);
        if (c.pending_temp) {
            ASSERT_TRUE(pf::write_private_file(temp, "left over"));
            other.emplace(temp);
            ASSERT_TRUE(DeleteFileW(temp.c_str()));
        }
        if (c.read_only_target) {
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        auto hook = std::make_shared<PauseHook>([&] { if (other) other->let_go(); });
        {
            pf::ScopedClock use(hook);
            auto saved = qv::runtime::save_operator_token_file(path, "new-token");
            ASSERT_TRUE(saved) << qv::service_error_text(saved.error());
        }
        EXPECT_EQ(qv::runtime::read_operator_token(path), "new-token");
        if (other) other->let_go();
        EXPECT_EQ(token_temporaries(path), std::vector<std::string>{});
        if (c.hold_target) {
            EXPECT_EQ(other->seen, "old-token");
            // The POSIX rename replaces the file at once; wine knows only the classic one.
            if (!qv::wintest::under_wine()) {
                EXPECT_EQ(hook->pauses, 0);
            }
        }
    }
}

TEST(WindowsFs, TemporaryNamesCompareAsTheFileSystemDoes) {
    TempDir dir;
    // An upper-case extension names the same file as the temporary name in lower case.
    const fs::path token = dir.path() / "token.QUARNVALE-TMP";
    EXPECT_TRUE(pf::same_path_name(dir.path() / "a.TMP", dir.path() / "A.tmp"));
    EXPECT_FALSE(pf::same_path_name(dir.path() / "a.tmp", dir.path() / "b.tmp"));
    // The token file is never taken for a temporary file of its own; a cut save's one is, in any case.
    EXPECT_FALSE(qv::runtime::is_operator_token_temp_name(token, "token.quarnvale-tmp"));
    EXPECT_TRUE(qv::runtime::is_operator_token_temp_name(token, "TOKEN.quarnvale-tmp.0123456789abcdef.Quarnvale-Tmp"));
    ASSERT_TRUE(qv::runtime::save_operator_token_file(token, "first"));
    ASSERT_TRUE(qv::wintest::saves_beside_a_reader(
        token, 50, [&](int i) { return qv::runtime::save_operator_token_file(token, i % 2 ? "first" : "second").has_value(); },
        [&] { return qv::runtime::read_operator_token(token); }, {"first", "second"}));
    EXPECT_EQ(token_temporaries(token), std::vector<std::string>{});
}

TEST(WindowsFs, LongPathsAndNamesOnlyTheExtendedFormReaches) {
    struct Case {
        const wchar_t* path;
        const wchar_t* extended;
    };
    const Case cases[] = {
        {L"C:\\Users\\me\\x.json", L"\\\\?\\C:\\Users\\me\\x.json"},
        {L"c:/Users//me/./a/../x.json", L"\\\\?\\c:\\Users\\me\\x.json"},
        {L"C:\\..\\..\\x", L"\\\\?\\C:\\x"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"C:\\dir\\dot.\\blank \\aux.txt", L"\\\\?\\C:\\dir\\dot.\\blank \\aux.txt"},
        {L"\\\\server\\share\\d\\..\\..\\f", L"\\\\?\\UNC\\server\\share\\f"},
        {L"//server/share/f", L"\\\\?\\UNC\\server\\share\\f"},
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
        {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        {L"relative\\x", L"relative\\x"},
        {L"\\rooted", L"\\rooted"},
        {L"C:drive-relative", L"C:drive-relative"},
        {L"\\\\server", L"\\\\server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(qv::wintest::narrow(c.path));
        EXPECT_EQ(pf::win::extended_path(c.path), c.extended);
    }

    // A state folder deep enough that its paths pass 260 characters, holding names that Linux tools
    // make inside a distro's folder and that only the extended form reaches. Wine takes paths past
    // MAX_PATH without the prefix too, so there only the names show the difference.
    TempDir dir;
    fs::path deep = dir.path() / "state";
    while (deep.native().size() < 300) deep /= std::wstring(40, L'd');
    std::error_code ec;
    ASSERT_TRUE(pf::create_private_dirs(deep, ec)) << ec.message();
    ASSERT_TRUE(pf::write_private_file(deep / "file.tmp", "deep", ec)) << ec.message();
    ASSERT_TRUE(pf::replace_file(deep / "file.tmp", deep / "file", ec)) << ec.message();
    std::string text;
    EXPECT_FALSE(pf::read_whole_file(deep / "file", text));
    EXPECT_EQ(text, "deep");
    EXPECT_TRUE(owner_only(pf::win::extended_path(deep / "file")));
    for (const wchar_t* name : {L"dot.", L"blank ", L"aux.txt"}) {
        HANDLE h = CreateFileW(pf::win::extended_path(deep / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << qv::wintest::narrow(name);
        CloseHandle(h);
        EXPECT_TRUE(pf::exists_nofollow(deep / name)) << qv::wintest::narrow(name);
    }
    EXPECT_TRUE(pf::remove_file(deep / L"dot."));
    EXPECT_EQ(pf::remove_tree_nofollow(dir.path() / "state"), pf::RemoveResult::Removed);
    EXPECT_FALSE(pf::exists_nofollow(dir.path() / "state"));
}

TEST(WindowsFs, RemovingOneHardLinkLeavesTheOthersReadOnly) {
    TempDir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b";
    std::ofstream(a) << "shared";
    ASSERT_TRUE(CreateHardLinkW(b.c_str(), a.c_str(), nullptr));
    ASSERT_TRUE(SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(pf::remove_file(a));
    EXPECT_FALSE(pf::exists_nofollow(a));
    const DWORD attributes = GetFileAttributesW(b.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << "the other link lost its read-only attribute";
    EXPECT_EQ(read_bytes(b), "shared");

    // In a tree the same: the link outside keeps its attribute.
    fs::create_directory(dir.path() / "tree");
    ASSERT_TRUE(CreateHardLinkW((dir.path() / "tree" / "c").c_str(), b.c_str(), nullptr));
    EXPECT_EQ(pf::remove_tree_nofollow(dir.path() / "tree"), pf::RemoveResult::Removed);
    EXPECT_TRUE(GetFileAttributesW(b.c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST(WindowsFs, TokenSaveAndReplaceStayOwnerOnly) {
    TempDir dir;
    ScopedEnv app("APPDATA", pf::path_text(dir.path() / L"caf\u00e9"));
    ScopedEnv file("QUARNVALE_OPERATOR_TOKEN_FILE", std::nullopt);
    const fs::path path = qv::runtime::operator_token_path();

    ASSERT_TRUE(qv::runtime::save_operator_token_file(path, "  first-token \r\n"));
    EXPECT_EQ(read_bytes(path), "first-token");
    EXPECT_TRUE(owner_only(path));
    EXPECT_TRUE(owner_only(path.parent_path()));
    EXPECT_EQ(token_temporaries(path), std::vector<std::string>{});

    ASSERT_TRUE(qv::runtime::save_operator_token_file(path, "second-token"));
    EXPECT_EQ(read_bytes(path), "second-token");
    EXPECT_TRUE(owner_only(path));
    EXPECT_EQ(token_temporaries(path), std::vector<std::string>{});
    EXPECT_EQ(qv::runtime::read_operator_token(path), "second-token");

    // A file made without the helpers is not owner-only: the check above has teeth.
    std::ofstream(dir.path() / "plain.txt") << "x";
    EXPECT_FALSE(owner_only(dir.path() / "plain.txt"));
}

// A folder found already there is judged and left as it is: one whose list lets others in is refused,
// naming the account and what it may do, and nothing is made below it; one whose list grants the
// user, the system and the administrators alone (a folder of the operator's, named by an override)
// is used; one of another user's is refused.
TEST(WindowsFs, PrivateFolderFoundAlreadyThereIsJudgedAndLeftAsItIs) {
    TempDir dir;
    auto fixtures = qv::wintest::link_fixtures();
    // One that lets everyone in, as a tool might have made it. Wine shows the list it derives from
    // the mode bits rather than one given at the making: there it is the harness's, which everyone
    // may write.
    fs::path made = dir.path() / "made-by-hand";
    if (qv::wintest::under_wine()) {
        if (!fixtures) GTEST_SKIP() << "no fixtures from the harness";
        made = fs::path(*fixtures / "open").make_preferred();
    } else {
        PSECURITY_DESCRIPTOR open_to_all = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                         &open_to_all, nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, open_to_all, FALSE};
        ASSERT_TRUE(CreateDirectoryW(made.c_str(), &attributes));
        LocalFree(open_to_all);
    }
    ASSERT_FALSE(owner_only(made));
    // One with the temporary folder's inherited list (the user, the system, the administrators).
    const fs::path trusted = dir.path() / "operators-own";
    ASSERT_TRUE(CreateDirectoryW(trusted.c_str(), nullptr));
    auto list_of = [](const fs::path& p) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        LPWSTR text = nullptr;
        std::wstring out;
        if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &sd) == ERROR_SUCCESS &&
            ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                 &text, nullptr)) {
            out = text;
        }
        if (text) LocalFree(text);
        if (sd) LocalFree(sd);
        return out;
    };
    const std::wstring made_before = list_of(made), trusted_before = list_of(trusted);
    std::error_code ec;
    EXPECT_FALSE(pf::create_private_dirs(made, ec));
    EXPECT_EQ(ec, pf::FolderTrust::OthersMayChange) << ec.message();
    const std::string at = pf::path_text(made);
    if (!qv::wintest::under_wine()) {
        EXPECT_EQ(pf::judge_own_folder(made, pf::Missing::Make).refusal,
                  "Everyone may add entries to, delete entries in, delete or rename, change the access list of and "
                  "take ownership of " + at + "; run icacls \"" + at + "\" /remove:g \"Everyone\"");
    }
    EXPECT_FALSE(pf::create_private_dirs(made / "below", ec));
    EXPECT_FALSE(pf::exists_nofollow(made / "below"));
    EXPECT_EQ(list_of(made), made_before);
    ASSERT_TRUE(pf::create_private_dirs(trusted, ec)) << ec.message();
    EXPECT_EQ(list_of(trusted), trusted_before);
    ASSERT_TRUE(pf::create_private_dirs(trusted / "below", ec)) << ec.message();
    EXPECT_TRUE(owner_only(trusted / "below"));

    // One of another user's, made by the harness: refused rather than used.
    if (!fixtures) GTEST_SKIP() << "no fixtures from the harness";
    const fs::path foreign = *fixtures / "foreign-state" / "quarnvale";
    if (pf::HeldFolder::open(foreign).trusted_owner()) GTEST_SKIP() << "the harness could not give a folder away";
    EXPECT_FALSE(pf::create_private_dirs(foreign, ec));
    EXPECT_EQ(ec, pf::FolderTrust::AnotherOwner) << ec.message();
}

// A token file that another handle keeps unreadable (its share mode denies reading) while a seed runs
// may hold the operator's token: the seed leaves it and says why, and the handle going away while the
// seed would write (at a pause of a save's retries) changes nothing. A name that names no file (a ':'
// names a stream) is said to be one, and a file with a second name gets a step that keeps its data.
TEST(WindowsFs, ASeedLeavesATokenFileItCannotReadAndRefusalsSayWhy) {
    TempDir dir;
    ScopedEnv app("APPDATA", pf::path_text(dir.path()));
    ScopedEnv file("QUARNVALE_OPERATOR_TOKEN_FILE", std::nullopt);
    const fs::path path = qv::runtime::operator_token_path();
    ASSERT_TRUE(qv::runtime::save_operator_token_file(path, "the operator's"));
    auto seeded = [](const qv::ServiceResult<bool>& r) {
        return r ? std::string(*r ? "seeded" : "a token is stored") : qv::service_error_text(r.error());
    };
    {
        HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        // Lets go at the first pause that comes after a temporary file of a save stands beside the token.
        auto hook = std::make_shared<PauseHook>([] {});
        hook->on_every_pause = [&] {
            if (reader != INVALID_HANDLE_VALUE && !token_temporaries(path).empty()) {
                CloseHandle(reader);
                reader = INVALID_HANDLE_VALUE;
            }
        };
        qv::ServiceResult<bool> r = false;
        {
            pf::ScopedClock use(hook);
            r = qv::runtime::seed_operator_token("from-distro");
        }
        if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
        EXPECT_EQ(seeded(r), "could not store the operator token: the operator token file cannot be read (PermissionDenied)");
        EXPECT_EQ(read_bytes(path), "the operator's");
        EXPECT_EQ(token_temporaries(path), std::vector<std::string>{});
    }

    const fs::path stream = dir.path() / L"tok:en";
    {
        ScopedEnv over("QUARNVALE_OPERATOR_TOKEN_FILE", pf::path_text(stream));
        const std::string at = pf::path_text(stream);
        auto saved = qv::runtime::save_operator_token_file(stream, "tok");
        EXPECT_EQ(saved ? std::string("saved") : qv::service_error_text(saved.error()),
                  "could not store the operator token: the operator token file cannot be written (" + at +
                      " is not a file name that the system takes; set QUARNVALE_OPERATOR_TOKEN_FILE to another)");
        EXPECT_EQ(seeded(qv::runtime::seed_operator_token("tok")),
                  "could not store the operator token: the operator token file cannot be read (" + at +
                      " is not a file name that the system takes)");
    }

    const fs::path other = dir.path() / "backup";
    ASSERT_TRUE(CreateHardLinkW(other.c_str(), path.c_str(), nullptr));
    const std::string at = pf::path_text(path);
    auto saved = qv::runtime::save_operator_token_file(path, "tok");
    EXPECT_EQ(saved ? std::string("saved") : qv::service_error_text(saved.error()),
              "could not store the operator token: the operator token file cannot be written (" + at +
                  " has another name too; run copy \"" + at + "\" \"" + at + ".copy\", then move /y \"" + at +
                  ".copy\" \"" + at + "\")");
    EXPECT_EQ(read_bytes(path), "the operator's");
    EXPECT_EQ(read_bytes(other), "the operator's");
}

TEST(WindowsFs, TokenThatCannotReplaceItsTargetLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path path = dir.path() / "operator-token";
    fs::create_directory(path);  // a folder where the file should go
    auto r = qv::runtime::save_operator_token_file(path, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(qv::service_error_text(r.error()),
              "could not store the operator token: the operator token file cannot be written (" + pf::path_text(path) +
                  " is not a regular file; remove it)");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(token_temporaries(path), std::vector<std::string>{});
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
