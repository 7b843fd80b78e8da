// Checks on the loopback URLs that viewers and terminals hand out, and opening one in the system
// browser. Whole texts are compared, so nothing a runtime or gateway sends can redirect the browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::commands {

inline constexpr std::string_view kViewerUrlRefusal = "Viewer URL is not a manager-generated loopback noVNC URL.";
inline constexpr std::string_view kForwarderPageUrlRefusal = "Terminal URL is not a loopback forwarder URL.";
inline constexpr std::string_view kForwarderWsUrlRefusal = "Terminal WebSocket URL is not a loopback forwarder URL.";
inline constexpr std::string_view kBrowserFailure = "Could not open the system browser on this host.";

enum class ForwarderForm { Page, WebSocket };

// Nothing when the URL is exactly "http://127.0.0.1:<port>/vnc.html", else the refusal text.
std::optional<std::string> check_viewer_url(std::string_view url);
// Nothing when the URL is exactly "http://127.0.0.1:<port>/" (page) or "ws://127.0.0.1:<port>/".
std::optional<std::string> check_forwarder_url(std::string_view url, ForwarderForm form);

// Starts the system browser on `url` without a window of its own and without waiting for it.
// Nothing on success, else the fixed failure text.
std::optional<std::string> open_in_system_browser(std::string_view url);

}  // namespace qv::commands
