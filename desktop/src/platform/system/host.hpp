#pragma once
// Facts about the host the program runs on, handing a URL to the host's browser, and ending the
// process while threads it never joins are still at work.
//
//   std::cout << answer << std::endl;
//   qv::platform::end_process(0);  // job and pool threads stop wherever they are
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::platform {

// Called first thing in main: on Windows, libraries loaded by name (the system's own that load more
// of theirs included) come from the system folder alone, never from the executable's folder (a
// Downloads folder), the current folder or PATH. Nothing to do elsewhere.
void restrict_library_search();

// The folder holding the running executable; nullopt when the host cannot tell.
std::optional<std::filesystem::path> executable_dir();
// Whether the web-view runtime the window needs is installed on this host.
bool web_view_runtime_present();
// Hands `url` to the host's URL opener as one argument (no shell), with null standard streams,
// and does not wait for it; false when the opener could not be started.
bool open_url_in_system_browser(std::string_view url);
// Raises the soft limit on open descriptors to the hard one (POSIX), so that local connections
// to the forwarder do not run out of them at the usual session default of 1024. Windows has no
// such limit on sockets: nothing to do there. False when the system refused.
bool raise_descriptor_limit();

// Flushes the C standard streams and ends the process with `code` at once: no static destructors,
// exit handlers or libraries' detach code run, and every other thread stops where it is. On
// Windows an ordinary exit stops the other threads first, wherever they are, and then runs that
// code, which can wait forever on a lock that one of them held (under wine, the dynamic loader's).
[[noreturn]] void end_process(int code);

}  // namespace qv::platform
