/*
 * Sets up the surroundings of Windows tests and judges what the code under test leaves behind.
 * StandInWsl joins the set-up pieces: it keeps a script and a call log in a TempDir and publishes
 * their paths through ScopedEnv, so it has to live while the code under test starts wsl.exe.
 * Access lists, whether read from a path or parsed from text, end up in one shared check. The last
 * function runs saves on the calling thread against a reader on another.
 */
#include "win_support.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace qv::wintest {
namespace fs = std::filesystem;

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call has no output buffer and only measures; the second fills a string of exactly
    // that size. The input length is explicit, so no closing null is counted: "é" is 2 bytes in
    // and 1 unit out. Empty input leaves earlier because the call refuses a length of 0.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {
std::optional<std::wstring> read_env(const std::wstring& name) {
    // A return of 0 is explained only by the last-error value, so an older code must be cleared
    // first. Not-found becomes nullopt; any other 0 counts as set but empty.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    std::wstring v(n, L'\0');
    // The measuring call counts the closing null and this one does not: for "abc", n is 4 and the
    // return is 3, so the resize drops the spare null.
    v.resize(GetEnvironmentVariableW(name.c_str(), v.data(), n));
    return v;
}
}  // namespace

// Members are initialised in declaration order, so name_ is ready for read_env, and old_ is
// captured before the body overwrites the variable.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(widen(name)), old_(read_env(name_)) {
    SetEnvironmentVariableW(name_.c_str(), value ? widen(*value).c_str() : nullptr);
}

// A null value deletes the variable, so one that was not set before vanishes again. Objects for
// the same name must end in reverse order of creation.
ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

TempDir::TempDir(std::string_view tag) {
    static std::atomic<unsigned> serial{0};
    wchar_t base[MAX_PATH + 2];
    GetTempPathW(MAX_PATH + 2, base);
    for (;;) {
        fs::path p = fs::path(base) / (widen(tag) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                       std::to_wstring(serial.fetch_add(1)));
        // Creation fails when the folder exists, so a leftover from a process with the same id is
        // not reused; the loop tries the next number. The counter is shared by the whole process,
        // which keeps threads apart as well.
        if (CreateDirectoryW(p.c_str(), nullptr)) {
            path_ = p;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Windows refuses to delete read-only files, so attributes are reset first. An error ends this
    // walk, but remove_all is still tried.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(path_, ec);
}

bool StandInWsl::present() {
    wchar_t sys[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
    return n != 0 && GetFileAttributesW((std::wstring(sys, n) + L"\\wsl.exe").c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Member order matters: the folder comes before the paths built from it, and the paths before the
// variables that carry them. Destruction runs backwards, so the variables are restored before the
// folder goes.
StandInWsl::StandInWsl()
    : dir_("qv-wsl"),
      script_(dir_.path() / "script.json"),
      log_(dir_.path() / "calls.log"),
      script_env_("QV_FAKE_WSL_SCRIPT", narrow(script_.native())),
      log_env_("QV_FAKE_WSL_LOG", narrow(log_.native())) {
    set_script(R"({"rules": []})");
}

void StandInWsl::set_script(const std::string& json) { std::ofstream(script_, std::ios::trunc | std::ios::binary) << json; }

// Each log line is one JSON array of strings. A log that does not exist yet gives an empty result,
// while a malformed line makes the JSON library throw.
std::vector<std::vector<std::string>> StandInWsl::calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(log_, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
}

// Wine's ntdll exports this extra function and the Windows one does not.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::vector<DWORD> live_children(const wchar_t* exe_name) {
    std::vector<DWORD> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    // Comparing the parent id finds direct children only, not their own children.
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == self && _wcsicmp(entry.szExeFile, exe_name) == 0) out.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return out;
}

std::optional<fs::path> link_fixtures() {
    auto v = read_env(L"QV_TEST_LINK_FIXTURES");
    if (!v || v->empty()) return std::nullopt;
    return fs::path(*v);
}

std::vector<unsigned char> user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    // Without a buffer this call fails by design and stores the needed size. The SID from the
    // second call points into info, hence the byte copy returned at the end.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    GetTokenInformation(token, TokenUser, info.data(), size, &size);
    CloseHandle(token);
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    auto* bytes = static_cast<unsigned char*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

std::wstring user_sid_text() {
    std::vector<unsigned char> sid = user_sid();
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<PSID>(sid.data()), &text);
    std::wstring out = text != nullptr ? text : L"";
    LocalFree(text);
    return out;
}

namespace {

// The access list must allow the current user everything and nobody else anything (wine lists the
// system account beside the user whatever a file's list says, so that account is let through too).
::testing::AssertionResult owner_only_acl(PACL dacl) {
    // A null list grants everybody access, but a list without entries grants nobody any: it passes
    // here, skips the loop and fails at the end for want of full user access.
    if (dacl == nullptr) return ::testing::AssertionFailure() << "no access list: everybody has access";
    auto user = user_sid();
    unsigned char system[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size);
    bool user_full = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return ::testing::AssertionFailure() << "unreadable entry " << i;
        // The cast below fits only this entry type; others, deny entries among them, do not affect
        // the verdict.
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if (EqualSid(sid, user.data())) {
            // One entry must carry all the bits of FILE_ALL_ACCESS; masks of several entries are
            // not added up.
            user_full = user_full || (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
        } else if (!EqualSid(sid, system)) {
            LPWSTR text = nullptr;
            ConvertSidToStringSidW(sid, &text);
            std::string who = text ? narrow(text) : "?";
            if (text) LocalFree(text);
            return ::testing::AssertionFailure() << "also allows " << who << " (mask " << allowed->Mask << ")";
        }
    }
    if (!user_full) return ::testing::AssertionFailure() << "the user lacks full access";
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult owner_only(const fs::path& p) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &sd);
    if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "cannot read the access list: " << rc;
    // dacl points into the block that sd owns, so hold must keep it until the check has finished.
    std::unique_ptr<void, decltype(&LocalFree)> hold(sd, LocalFree);
    return owner_only_acl(dacl);
}

::testing::AssertionResult owner_only_text(const std::string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
        return ::testing::AssertionFailure() << "not an access list: " << sddl;
    std::unique_ptr<void, decltype(&LocalFree)> hold(sd, LocalFree);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
        return ::testing::AssertionFailure() << "no access list in " << sddl;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    // An absent or null list goes on to owner_only_acl, which reports it. A text such as
    // D:(A;;FA;;;SY) stops here for lack of the P flag, before its entries are looked at.
    if (present && dacl != nullptr && !(control & SE_DACL_PROTECTED))
        return ::testing::AssertionFailure() << "not protected from inherited entries: " << sddl;
    return owner_only_acl(present ? dacl : nullptr) << " (" << sddl << ")";
}

::testing::AssertionResult saves_beside_a_reader(const fs::path& path, int saves, const std::function<bool(int)>& save,
                                                 const std::function<std::optional<std::string>()>& read,
                                                 const std::vector<std::string>& whole) {
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::mutex mu;
    std::string bad_read;
    std::thread reader([&] {
        while (!done.load()) {
            auto seen = read();
            ++reads;
            if (!seen || std::find(whole.begin(), whole.end(), *seen) == whole.end()) {
                std::lock_guard lock(mu);
                if (bad_read.empty()) bad_read = seen ? "a read saw \"" + *seen + "\"" : "a read found no file";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the reader's pace
        }
    });
    int failed_saves = 0, refused_opens = 0, first_failed = -1;
    for (int i = 0; i < saves; ++i) {
        if (!save(i)) {
            ++failed_saves;
            if (first_failed < 0) first_failed = i;
        }
        // The probe shares everything itself, so a sharing violation points to another handle that
        // withholds delete sharing. Other errors, such as a missing file, are not counted.
        HANDLE h = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_SHARING_VIOLATION) ++refused_opens;
        } else {
            CloseHandle(h);
        }
    }
    done = true;
    // After the join no other thread touches bad_read, so it is read below without the lock.
    reader.join();
    if (failed_saves != 0)
        return ::testing::AssertionFailure() << failed_saves << " of " << saves << " saves failed (the first: " << first_failed
                                             << ") beside " << reads.load() << " reads";
    if (refused_opens != 0)
        return ::testing::AssertionFailure() << refused_opens << " opens for delete access were refused for sharing";
    if (!bad_read.empty()) return ::testing::AssertionFailure() << bad_read;
    return ::testing::AssertionSuccess() << saves << " saves beside " << reads.load() << " reads";
}

}  // namespace qv::wintest
