/*
 * Decides which address images are fetched from and which archive paths may be used below it. The
 * base URL comes from the environment or else from the build, and both go through
 * check_base_url(), which splits the text into scheme, authority and path, tests each, and
 * reassembles a normalised URL. Archive paths are judged separately, segment by segment and then
 * as a whole. Nothing here touches the network or the disk.
 */
#include "adapter/silo_images/image_host.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/system/env.hpp"
#include "platform/system/text.hpp"

#ifndef QV_IMAGE_BASE_URL_DEFAULT
// With this empty default, image_base_url() fails until the environment variable is set.
#define QV_IMAGE_BASE_URL_DEFAULT ""
#endif

namespace qv::silo_images {

namespace {

constexpr std::string_view kUnusable = "QUARNVALE_IMAGE_BASE_URL is not usable: ";

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool host_chars_ok(std::string_view host) {
    if (host.empty()) return false;
    // A bracketed IPv6 literal: at least one character must stand between the brackets, and only
    // hex digits, colons and dots may.
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return std::all_of(host.begin() + 1, host.end() - 1,
                           [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
    }
    return std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

bool port_ok(std::string_view port) {
    // The five-digit cap also keeps std::stoi from overflowing; 99999 still converts and is then
    // refused by the range test.
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    const int n = std::stoi(std::string(port));
    return n >= 1 && n <= 65535;
}

Expected<std::string, std::string> unusable(std::string_view why) { return unexpected(std::string(kUnusable) + std::string(why)); }

bool reserved_device_name(std::string_view segment) {
    // Device names keep their meaning on Windows whatever extension follows them.
    const std::string stem = lower(segment.substr(0, segment.find('.')));
    static constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
    if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

bool segment_ok(std::string_view s) {
    if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
    // The first character must be a letter or digit, which shuts out hidden names such as the
    // writer's lock file. A trailing dot is refused because Windows drops it, so that "a." and "a"
    // would be one file.
    if (!std::isalnum(static_cast<unsigned char>(s.front())) || s.back() == '.') return false;
    if (!std::all_of(s.begin(), s.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
        }))
        return false;
    return !reserved_device_name(s);
}

}  // namespace

Expected<std::string, std::string> check_base_url(std::string_view text) {
    if (!platform::is_valid_utf8(text)) return unusable("it is not valid text");
    std::string_view url = platform::trim_unicode(text);
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return unusable("it must start with https://");
    const std::string scheme = lower(url.substr(0, scheme_end));
    if (scheme != "https" && scheme != "http") return unusable("it must start with https://");
    std::string_view rest = url.substr(scheme_end + 3);
    if (std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '\\'; }))
        return unusable("it holds blanks, control characters or backslashes");
    if (rest.find_first_of("?#") != std::string_view::npos) return unusable("it holds a query or a fragment");
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) return unusable("it holds a user name");
    std::string_view host = authority;
    std::string_view port;
    const auto colon = authority.rfind(':');
    // A colon counts as the port separator only when no closing bracket follows it. In
    // "[::1]:8080" the last colon gives port 8080; in "[::1]" it belongs to the address, so the
    // whole text is the host. "host:" has an empty port and is refused.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!port_ok(port)) return unusable("its port is not a number from 1 to 65535");
    }
    if (!host_chars_ok(host)) return unusable("it names no usable host");
    const std::string lhost = lower(host);
    const bool loopback = lhost == "127.0.0.1" || lhost == "localhost" || lhost == "[::1]";
    if (scheme == "http" && !loopback) return unusable("http:// is accepted only for a loopback host; use https://");
    std::string out = scheme + "://" + lhost;
    if (!port.empty()) {
        // Appended piece by piece: ":" + std::string(port) inserts at the front, which GCC 12 at -O3
        // takes for an overlapping copy (a false -Wrestrict that -Werror turns into a failed build).
        out += ':';
        out += port;
    }
    out += path;
    if (out.back() != '/') out += '/';
    return out;
}

Expected<std::string, std::string> image_base_url() {
    // A blank value counts as unset, but a malformed one is reported rather than replaced by the
    // built-in address.
    if (auto v = platform::env_var(kBaseUrlEnv); v && !platform::trim_unicode(*v).empty()) return check_base_url(*v);
    constexpr std::string_view built_in = QV_IMAGE_BASE_URL_DEFAULT;
    if (built_in.empty())
        return unexpected(std::string("no image host is configured: set QUARNVALE_IMAGE_BASE_URL to its https:// address"));
    return check_base_url(built_in);
}

bool check_archive_path(std::string_view file) {
    if (file.empty() || file.size() > 512) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = file.find('/', start);
        // The last segment runs to the end of the text. "a//b" and "a/" each produce an empty
        // segment, which segment_ok() refuses.
        if (!segment_ok(file.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
            return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The images folder's own files and the names of unfinished downloads.
    const std::string l = lower(file);
    // Compared in lower case because some file systems ignore case. The whole path is compared, so
    // "x/manifest.json" is allowed, while the suffix tests apply at any depth.
    return l != kManifestFile && l != "sha256sums" && l != "sha256sums.asc" && !l.ends_with(".part") &&
           !l.ends_with(".tmp");
}

}  // namespace qv::silo_images
