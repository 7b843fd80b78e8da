/*
 * Builds loopback URLs from a port and checks terminal URLs given as text. Both directions hold a
 * terminal port to the same inclusive range, but silo_terminal_ws_url works from a silo's record,
 * while the two check functions parse a finished URL and differ only in scheme and error text. The
 * plain builders accept whatever port they get, so the range rests on their callers or on the
 * checks.
 */
#include "adapter/win/urls.hpp"

#include <optional>

namespace qv::win {

std::string viewer_url_for_port(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/vnc.html"; }
std::string terminal_url_for_port(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
std::string terminal_ws_url_for_port(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

ServiceResult<std::string> silo_terminal_ws_url(const Silo& silo) {
    // Port 0 stands for no port and is tested first, so a stopped silo without one reports the
    // missing port, not its status.
    if (silo.terminal_port == 0) return unexpected(ServiceError::no_terminal_port());
    if (silo.status != "running") return unexpected(ServiceError::silo_not_running(silo.id));
    if (silo.terminal_port < kTerminalPortMin || silo.terminal_port > kTerminalPortMax) {
        return unexpected(ServiceError::protocol("terminal port " + std::to_string(silo.terminal_port) +
                                                 " is outside the manager-assigned range " +
                                                 std::to_string(kTerminalPortMin) + "\u2013" +
                                                 std::to_string(kTerminalPortMax)));
    }
    return terminal_ws_url_for_port(silo.terminal_port);
}

namespace {

// An optional "+", then one or more ASCII digits (leading zeros allowed), at most 65535.
std::optional<std::uint32_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit bounds the next step to 65535 * 10 + 9 = 655359, so 32 bits
        // suffice however long the text is.
        if (value > 65535) return std::nullopt;
    }
    return value;
}

bool loopback_terminal_form(std::string_view url, std::string_view prefix) {
    if (url.size() <= prefix.size() || url.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = url.substr(prefix.size());
    const auto slash = rest.find('/');
    // The first slash must also be the last character: "6113/" passes with the slash at 4 and size
    // 5, while "6113/vnc.html" and "6113" are refused.
    if (slash == std::string_view::npos || slash + 1 != rest.size()) return false;
    auto port = parse_port(rest.substr(0, slash));
    return port && *port >= kTerminalPortMin && *port <= kTerminalPortMax;
}

}  // namespace

ServiceStatus check_terminal_url(std::string_view url) {
    if (loopback_terminal_form(url, "http://127.0.0.1:")) return {};
    return unexpected(ServiceError::protocol(std::string(kTerminalUrlRefused)));
}

ServiceStatus check_terminal_ws_url(std::string_view url) {
    if (loopback_terminal_form(url, "ws://127.0.0.1:")) return {};
    return unexpected(ServiceError::protocol(std::string(kTerminalWsUrlRefused)));
}

}  // namespace qv::win
