#include "platform/system/host.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/system/process.hpp"

namespace qv::platform {

// The dynamic loader's search is fixed when the program starts; nothing to narrow here.
void restrict_library_search() {}

// The kernel stops every thread at once here; nothing runs after the call.
void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

bool raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur == limit.rlim_max) return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

#if defined(__linux__)

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

bool web_view_runtime_present() {
    std::error_code ec;
    // The web-view runtime's own folder (web and network process helpers) of the installed library.
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1", "/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1",
                            "/usr/lib64/webkit2gtk-4.1", "/usr/lib/webkit2gtk-4.1", "/usr/libexec/webkit2gtk-4.1"}) {
        if (std::filesystem::is_directory(dir, ec)) return true;
    }
    return false;
}

bool open_url_in_system_browser(std::string_view url) {
    ProcessSpec spec;
    spec.program = "xdg-open";
    spec.args = {std::string(url)};
    spec.in = Stdio::Null;
    spec.out = Stdio::Null;
    spec.err = Stdio::Null;
    spec.no_window = true;
    return start_detached(spec);
}

#else

std::optional<std::filesystem::path> executable_dir() { return std::nullopt; }
bool web_view_runtime_present() { return false; }
bool open_url_in_system_browser(std::string_view) { return false; }

#endif

}  // namespace qv::platform
