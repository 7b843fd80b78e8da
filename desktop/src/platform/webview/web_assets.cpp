/*
 * Answers requests for the embedded console files and builds the content security policy of a
 * page. serve_asset turns a request path into a table key, tries that key and its fallbacks, then
 * decompresses and types the first file found. page_policy splits the configured policy into
 * directives, extends them and joins them again; it finds a page's inline sources by table path,
 * the form that ServedAsset::key has. The functions keep no state between calls and only read the
 * table.
 */
#include "platform/webview/web_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace qv::webview {

// Binary search, so `files` must be sorted by plain byte order of `path`; an entry out of order
// can be missed. The pointer goes into `files` and holds until that vector changes.
const EmbeddedFile* WebAssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(files.begin(), files.end(), key,
                               [](const EmbeddedFile& f, std::string_view k) { return f.path < k; });
    if (it != files.end() && it->path == key) return &*it;
    return nullptr;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size check comes first because substr throws when its start lies past the end, as the
// wrapped difference would for a short `s`.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The cast to unsigned char keeps bytes above 0x7F out of isspace as negative values, which would
// be undefined.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%4" at the end stays as it is, while "%41"
        // becomes "A" and skips its two digits.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string request_key(std::string_view request_path) {
    std::string_view p = request_path;
    // One trailing slash goes before decoding, so "/docs/" and "/docs" give the same key, and "/"
    // becomes empty and then "/index.html".
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string decoded = percent_decode(p);
    if (decoded.empty()) decoded = "index.html";
    // The leading slash is dropped and put back below, so paths with and without one meet in the
    // same key: "a%20b.js" and "/a%20b.js" both give "/a b.js".
    if (decoded.front() == '/') decoded.erase(0, 1);
    return "/" + decoded;
}

std::string content_type_for(std::string_view path) {
    struct Entry {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Entry kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    // Matching runs on a lowercase copy, so "/LOGO.PNG" is typed like "/logo.png". No extension in
    // the table is a suffix of another, so the order of entries does not matter.
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& e : kTypes) {
        if (ends_with(lower, e.ext)) return std::string(e.type);
    }
    return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t expected_size) {
    std::string out(expected_size, '\0');
    std::size_t decoded = expected_size;
    // One extra byte of room tells a stream that is longer than announced from an exact fit.
    out.push_back('\0');
    decoded = out.size();
    auto rc = BrotliDecoderDecompress(data.size(), data.data(), &decoded, reinterpret_cast<uint8_t*>(out.data()));
    // A stream one byte too long fills the spare byte and fails the size comparison; a longer one
    // runs out of room and does not return success; a shorter one leaves `decoded` too small.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size) return std::nullopt;
    out.resize(decoded);
    return out;
}

std::optional<ServedAsset> serve_asset(const WebAssetTable& table, std::string_view request_path) {
    const std::string key = request_key(request_path);
    // The order decides: "/about" tries "/about", "/about.html" and "/about/index.html" before the
    // start page. The last entry makes an unknown path answer with "/index.html" when the table
    // has it.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        const EmbeddedFile* file = table.find(candidate);
        if (file == nullptr) continue;
        auto body = brotli_decompress(file->compressed, file->plain_size);
        // Corrupt data ends the search; falling through would serve another page in its place.
        if (!body) return std::nullopt;
        ServedAsset out;
        out.key = candidate;
        out.body = std::move(*body);
        // Typed by the entry that was found, not by the request, so "/about" answered by
        // "/about.html" is HTML.
        out.content_type = content_type_for(candidate);
        out.is_html = out.content_type.starts_with("text/html");
        return out;
    }
    return std::nullopt;
}

std::string page_policy(std::string_view configured, const WebAssetTable& table, std::string_view page_key) {
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> directives;
    std::size_t start = 0;
    // `<=` gives an empty policy one harmless pass; after the last part `start` is size + 1 and
    // the loop ends. Empty parts, as after a trailing ";", are skipped.
    while (start <= configured.size()) {
        std::size_t end = configured.find(';', start);
        if (end == std::string_view::npos) end = configured.size();
        std::string_view part = trim(configured.substr(start, end - start));
        if (!part.empty()) {
            Directive d;
            std::size_t pos = 0;
            bool first = true;
            while (pos < part.size()) {
                while (pos < part.size() && std::isspace(static_cast<unsigned char>(part[pos]))) ++pos;
                std::size_t tok_end = pos;
                while (tok_end < part.size() && !std::isspace(static_cast<unsigned char>(part[tok_end]))) ++tok_end;
                if (tok_end > pos) {
                    std::string token(part.substr(pos, tok_end - pos));
                    if (first) {
                        d.name = std::move(token);
                        first = false;
                    } else {
                        d.sources.push_back(std::move(token));
                    }
                }
                pos = tok_end;
            }
            directives.push_back(std::move(d));
        }
        start = end + 1;
    }

    // Finds a directive or appends an empty one. Appending can move the vector's elements, so a
    // reference from an earlier call must not be used after a later one.
    auto directive = [&](const std::string& name) -> Directive& {
        for (auto& d : directives) {
            if (d.name == name) return d;
        }
        directives.push_back(Directive{name, {}});
        return directives.back();
    };
    auto add = [](Directive& d, const std::string& source) {
        if (std::find(d.sources.begin(), d.sources.end(), source) == d.sources.end()) d.sources.push_back(source);
    };

    std::vector<const CspSource*> scripts;
    std::vector<const CspSource*> styles;
    auto collect = [&](const std::vector<CspSource>& list) {
        // Stores pointers into the table's own lists, which stay unchanged during the call.
        for (const auto& s : list) (s.kind == CspSourceKind::Script ? scripts : styles).push_back(&s);
    };
    collect(table.global_sources);
    if (auto it = table.page_sources.find(std::string(page_key)); it != table.page_sources.end()) collect(it->second);

    // Finished before style-src is asked for, since that call may append and leave this reference
    // dangling. With "default-src 'self'" configured and one script hash H, the result is
    // "default-src 'self'; script-src 'self' H".
    Directive& script_src = directive("script-src");
    add(script_src, "'self'");
    for (const auto* s : scripts) add(script_src, s->text);
    if (!styles.empty()) {
        Directive& style_src = directive("style-src");
        for (const auto* s : styles) add(style_src, s->text);
    }

    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

}  // namespace qv::webview
