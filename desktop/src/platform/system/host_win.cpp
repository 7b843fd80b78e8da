#include "platform/system/host.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/system/process.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform {

void restrict_library_search() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

std::optional<std::filesystem::path> executable_dir() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf).parent_path();
        }
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

bool web_view_runtime_present() {
    std::error_code ec;
    return std::filesystem::is_directory(L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application", ec);
}

namespace {
// The command interpreter would act on its own metacharacters inside the URL (&, |, ^, %, quotes
// and the like), so only characters it takes literally are handed to it.
bool literal_for_cmd(std::string_view url) {
    for (char c : url) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        for (char allowed : std::string_view("-._~:/?#[]@+*$'")) ok = ok || c == allowed;
        if (!ok) return false;
    }
    return !url.empty();
}
}  // namespace

bool raise_descriptor_limit() { return true; }

void end_process(int code) {
    std::fflush(nullptr);
    // Ends the calling thread with the rest; what was written is in the pipe or file already.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);  // not reached
}

bool open_url_in_system_browser(std::string_view url) {
    if (!literal_for_cmd(url)) return false;
    ProcessSpec spec;
    spec.program = system_program("cmd.exe");
    spec.args = {"/c", "start", "", std::string(url)};
    spec.in = Stdio::Null;
    spec.out = Stdio::Null;
    spec.err = Stdio::Null;
    spec.no_window = true;
    return start_detached(spec);
}

}  // namespace qv::platform
