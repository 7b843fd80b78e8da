/*
 * Formats and strictly parses three-part versions, and answers whether a window may run a built-in
 * command and whether that command exists at all.
 */
#include "platform/webview/app_context.hpp"

#include <charconv>

namespace qv::webview {

std::string SemVer::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// The whole text must match, so "1.3", "1.3.5-beta" and " 1.3.5" are refused, as is a number too
// large for unsigned. Leading zeros pass: "01.2.3" reads as 1.2.3.
std::optional<SemVer> parse_semver(const std::string& text) {
    unsigned parts[3] = {0, 0, 0};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (p == end || *p < '0' || *p > '9') return std::nullopt;
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc{}) return std::nullopt;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return SemVer{parts[0], parts[1], parts[2]};
}

// A denial wins over a grant, and a window without an entry in resolved is allowed nothing.
bool PermissionTables::allows(const std::string& window_label, const std::string& command) const {
    if (auto d = denied.find(window_label); d != denied.end() && d->second.contains(command)) return false;
    auto it = resolved.find(window_label);
    return it != resolved.end() && it->second.contains(command);
}

// Splits at the first bar: "event|listen" looks for "listen" in manifests of group "event".
// Several manifests may share a group.
bool PermissionTables::known(const std::string& command) const {
    auto bar = command.find('|');
    if (bar == std::string::npos) return false;
    const std::string group = command.substr(0, bar);
    const std::string name = command.substr(bar + 1);
    for (const auto& m : manifests) {
        if (m.group != group) continue;
        for (const auto& c : m.commands) {
            if (c == name) return true;
        }
    }
    return false;
}

}  // namespace qv::webview
