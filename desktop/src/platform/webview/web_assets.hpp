// The console's files as the program carries them: brotli-compressed bytes looked up by path, with the
// script sources that the page's content security policy must admit.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::webview {

struct EmbeddedFile {
    std::string_view path;                      // "/assets/index.js": below the build output, leading "/"
    std::span<const unsigned char> compressed;  // brotli stream of the file's bytes
    std::size_t plain_size = 0;
};

enum class CspSourceKind { Script, Style };

struct CspSource {
    CspSourceKind kind = CspSourceKind::Script;
    std::string text;  // "'sha256-<base64>'"
};

struct WebAssetTable {
    std::vector<EmbeddedFile> files;                            // sorted by path
    std::vector<CspSource> global_sources;                      // every script file, in path order
    std::map<std::string, std::vector<CspSource>> page_sources;  // page path -> its inline sources

    const EmbeddedFile* find(std::string_view key) const;
};

struct ServedAsset {
    std::string key;           // the table entry that answered
    std::string body;          // decompressed bytes
    std::string content_type;  // with charset for text types
    bool is_html = false;
};

// Percent-decodes `text`; a malformed escape is kept literally.
std::string percent_decode(std::string_view text);

// The table key that a request path resolves to, before the fallbacks.
std::string request_key(std::string_view request_path);

// Looks the path up with the fallbacks (key, key + ".html", key + "/index.html", "/index.html"),
// decompresses and types the answer. Empty when nothing matches or the data does not decompress.
std::optional<ServedAsset> serve_asset(const WebAssetTable& table, std::string_view request_path);

// Content type by file extension; module scripts need a JavaScript type.
std::string content_type_for(std::string_view path);

// Decompresses one brotli stream; empty optional on corrupt data or a size other than `expected_size`.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t expected_size);

// The configured policy extended for one page: script-src gets 'self' (when missing), then the table's
// global script sources and the page's own script sources; style-src gets the style sources, if any.
std::string page_policy(std::string_view configured, const WebAssetTable& table, std::string_view page_key);

}  // namespace qv::webview
