#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>

#include "fake_wsl_os.hpp"

namespace qv::peers::fake_wsl_os {
namespace {

std::string utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // The length counts the terminating null, so "ab" gives 3 and an empty string 1; 0 means the
    // conversion failed.
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void write_handle(HANDLE h, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        DWORD n = 0;
        // Part of the data may be written, hence the loop; a success with 0 bytes also ends it, or
        // it would never finish.
        if (!WriteFile(h, data.data() + off, static_cast<DWORD>(data.size() - off), &n, nullptr) || n == 0) return;
        off += n;
    }
}

}  // namespace

// The wide command line, parsed as every console program's C runtime parses it.
std::vector<std::string> arguments(int, char**) {
    int count = 0;
    // The array and its strings are one block, so a single LocalFree releases them. On failure
    // argv is null and the list stays empty.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 1; argv != nullptr && i < count; ++i) out.push_back(utf8(argv[i]));
    if (argv != nullptr) LocalFree(argv);
    return out;
}

std::string stdio_access_lists() {
    std::string out;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        wchar_t* text = nullptr;
        // dacl points into sd, so it is not freed by itself. If either call fails the line reads
        // "unreadable", which keeps the output at two lines, standard output first.
        if (GetSecurityInfo(GetStdHandle(which), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) == ERROR_SUCCESS &&
            ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                 nullptr))
            out += utf8(text);
        else
            out += "unreadable";
        out += "\n";
        if (text != nullptr) LocalFree(text);
        if (sd != nullptr) LocalFree(sd);
    }
    return out;
}

void write_all(int stream, const std::string& data) {
    write_handle(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), data);
}

void append_locked(const char* path, const std::string& line) {
    HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    // Offset 0 with both length halves at MAXDWORD covers the whole range, including bytes yet to
    // be appended. Unlocking must name the same range.
    OVERLAPPED whole{};
    LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    write_handle(h, line);
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(h);
}

namespace {
constexpr const wchar_t* kHelperSpecEnv = L"QV_FAKE_WSL_HELPER_SPEC";
constexpr const wchar_t* kHelperParentEnv = L"QV_FAKE_WSL_HELPER_PARENT";

std::optional<std::wstring> env(const wchar_t* name) {
    // With no buffer the call returns the size with the terminating null, and when filling one the
    // length without it: for "42" first 3, then 2, to which resize() trims the value.
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}
}  // namespace

Parent::Parent() : id_(0) {
    if (auto helper_parent = env(kHelperParentEnv)) {
        // A helper: the stand-in that started it may be gone already; the process to outlive is its parent.
        helper_ = true;
        // If that process has already gone, OpenProcess gives null, id_ is 0 and alive() reports
        // false.
        id_ = reinterpret_cast<std::intptr_t>(OpenProcess(SYNCHRONIZE, FALSE, std::wcstoul(helper_parent->c_str(), nullptr, 10)));
        return;
    }
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    // SYNCHRONIZE serves the wait in alive(); the query right is for GetProcessId in
    // start_helper().
    if (parent != 0) id_ = reinterpret_cast<std::intptr_t>(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
}

Parent::~Parent() {
    if (id_ != 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(id_)));
}

// Without a handle on the parent the stand-in cannot tell, and waits its whole delay; a helper that
// has none ends at once.
bool Parent::alive() const {
    if (id_ == 0) return !helper_;
    // A process handle becomes signalled when the process ends, so a wait of 0 ms that times out
    // means it still runs.
    return WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(id_)), 0) == WAIT_TIMEOUT;
}

bool output_unread() {
    // A write of nothing to a pipe whose reading end is closed fails on Windows; wine lets it pass,
    // so there a helper ends with the test.
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        // Files and consoles have no reading end to close, so they are passed over.
        if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_PIPE) continue;
        DWORD n = 0;
        if (!WriteFile(h, "", 0, &n, nullptr) && (GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_BROKEN_PIPE))
            return true;
    }
    return false;
}

// Returns false on all paths, even after a successful start: the helper runs through its own
// main(), and the caller goes on to its exit status.
bool start_helper(const std::string& spec, Parent& parent) {
    HANDLE parent_process = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(parent.id_));
    if (parent_process == nullptr) return false;
    wchar_t self[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return false;
    // Set in this process because CreateProcessW below gets no environment block of its own, so
    // the child inherits this one.
    SetEnvironmentVariableW(kHelperSpecEnv, wide(spec).c_str());
    SetEnvironmentVariableW(kHelperParentEnv, std::to_wstring(GetProcessId(parent_process)).c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The helper can share the two streams only if the handles are inheritable and CreateProcessW
    // is told to inherit.
    for (HANDLE h : {si.hStdOutput, si.hStdError}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // The quotes keep a path with spaces as one argument. CreateProcessW may write to the command
    // line, so it needs a modifiable buffer.
    std::wstring line = L"\"" + std::wstring(self, n) + L"\"";
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        // Closing these handles does not end the helper, which runs on by itself.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return false;
}

std::optional<std::string> helper_spec() {
    auto spec = env(kHelperSpecEnv);
    if (!spec) return std::nullopt;
    return utf8(spec->c_str());
}

}  // namespace qv::peers::fake_wsl_os
