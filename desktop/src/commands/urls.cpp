/*
 * Accepts a loopback URL only if rebuilding it from its own port gives the same text. The public
 * checks compare the fixed prefix and leave the rest to matches(), which reads the port and
 * compares the whole remainder. They return nothing on success and a refusal text otherwise.
 * Opening the browser does no check, so callers must check first.
 */
#include "commands/urls.hpp"

#include "platform/system/host.hpp"

#include <cstdint>

namespace qv::commands {

namespace {

// An unsigned 16-bit decimal with an optional single leading "+"; 0 when unreadable or zero.
std::uint32_t read_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value at 655359 or less, so long input can't overflow it.
        if (value > 65535) return 0;
    }
    return value;
}

// The port text before the first "/" of `rest` must read as a port, and `rest` must then equal the
// port in plain decimal followed by `suffix`.
bool matches(std::string_view rest, std::string_view suffix, bool slash_required_last) {
    // Without a slash, the whole rest is taken as the port text, and the final comparison refuses
    // it.
    const auto slash = rest.find('/');
    if (slash_required_last && (slash == std::string_view::npos || slash + 1 != rest.size())) return false;
    const std::string_view port_text = rest.substr(0, slash);
    if (port_text.empty()) return false;
    const std::uint32_t port = read_port(port_text);
    if (port == 0) return false;
    // Rebuilding the text refuses other spellings of a port: "+80/" and "080/" both read as 80 but
    // differ from "80/".
    return rest == std::to_string(port) + std::string(suffix);
}

}  // namespace

std::optional<std::string> check_viewer_url(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (url.size() <= 16 || url.substr(0, prefix.size()) != prefix) return std::string(kViewerUrlRefusal);
    if (!matches(url.substr(prefix.size()), "/vnc.html", false)) return std::string(kViewerUrlRefusal);
    return std::nullopt;
}

std::optional<std::string> check_forwarder_url(std::string_view url, ForwarderForm form) {
    const bool page = form == ForwarderForm::Page;
    const std::string_view prefix = page ? "http://127.0.0.1:" : "ws://127.0.0.1:";
    const std::string refusal(page ? kForwarderPageUrlRefusal : kForwarderWsUrlRefusal);
    // Both tests ask for at least the prefix's length, 17 characters for a page and 15 for a
    // WebSocket.
    const bool long_enough = page ? url.size() > 16 : url.size() >= 15;
    if (!long_enough || url.substr(0, prefix.size()) != prefix) return refusal;
    if (!matches(url.substr(prefix.size()), "/", true)) return refusal;
    return std::nullopt;
}

std::optional<std::string> open_in_system_browser(std::string_view url) {
    if (!platform::open_url_in_system_browser(url)) return std::string(kBrowserFailure);
    return std::nullopt;
}

}  // namespace qv::commands
