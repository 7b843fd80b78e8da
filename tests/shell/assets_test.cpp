/*
 * Requests are resolved against a table of compressed embedded files, and the answers are compared
 * with the same files read from disk under QV_FIXTURE_DIST. The lookup tests send paths through
 * serve_asset and check the chosen key, the decompressed body and the content type. The table
 * tests recompute the script hashes with OpenSSL, so the stored sources are checked against an
 * independent calculation. The policy tests fill small tables by hand, which lets the whole
 * expected policy string be written out.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>

#include "fixture.hpp"
#include "platform/webview/web_assets.hpp"

namespace qv::webview {
namespace {

// Binary mode keeps the bytes as they are on disk, since the result is compared with a served
// body. The path is appended directly to QV_FIXTURE_DIST, so rel must start with a slash. A file
// that cannot be opened gives an empty string, not an error.
std::string read_fixture(const std::string& rel) {
    std::ifstream in(std::string(QV_FIXTURE_DIST) + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The 32-byte digest encodes to 44 characters, and EVP_EncodeBlock adds a terminating zero, so
    // 64 bytes are enough and the buffer can be read as a C string.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// An exact key wins, then the path with .html, then its index.html, and whatever is left gets the
// start page, even a missing script. Escapes are decoded before the lookup, so %2F acts as a slash
// and %61 as the letter a, while the malformed %zz ends at the start page.
TEST(AssetLookup, RequestPathsResolveWithFallbacks) {
    const auto table = shell_fixture::web_asset_table();
    struct Case {
        const char* request;
        const char* key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html/", "/index.html"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/silos", "/index.html"},
        {"/assets/missing.js", "/index.html"},
        {"/assets/index-Fx01.js", "/assets/index-Fx01.js"},
        {"/assets%2Findex-Fx01.js", "/assets/index-Fx01.js"},
        {"/%61bout.html", "/about.html"},
        {"/bad%zzescape", "/index.html"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(table, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
    }
}

TEST(AssetLookup, ServesTheExactBytesWithTypesModulesAccept) {
    const auto table = shell_fixture::web_asset_table();
    struct Case {
        const char* path;
        const char* type_prefix;
        bool html;
    } cases[] = {
        {"/assets/index-Fx01.js", "text/javascript", false},
        {"/assets/event-Fx03.js", "text/javascript", false},
        {"/assets/index-Fx02.css", "text/css", false},
        {"/favicon.ico", "image/vnd.microsoft.icon", false},
        {"/index.html", "text/html", true},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(table, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->body, read_fixture(c.path)) << c.path;
        // Only the beginning is compared, so a parameter such as a charset may follow the type.
        EXPECT_TRUE(served->content_type.starts_with(c.type_prefix)) << c.path << ": " << served->content_type;
        EXPECT_EQ(served->is_html, c.html) << c.path;
    }
}

// The fallback page is itself an entry of the table, so an empty table has nothing to give even
// for "/".
TEST(AssetLookup, NothingMatchesWithoutAStartPage) {
    WebAssetTable empty;
    EXPECT_FALSE(serve_asset(empty, "/"));
    EXPECT_FALSE(serve_asset(empty, "/anything"));
}

TEST(AssetLookup, CorruptOrMissizedDataIsNotServed) {
    auto table = shell_fixture::web_asset_table();
    const EmbeddedFile* good = table.find("/index.html");
    ASSERT_NE(good, nullptr);
    // The expected size must match exactly: one byte too few or too many is a failure, as is a
    // stream cut in half.
    EXPECT_FALSE(brotli_decompress(good->compressed, good->plain_size - 1));
    EXPECT_FALSE(brotli_decompress(good->compressed, good->plain_size + 1));
    EXPECT_FALSE(brotli_decompress(good->compressed.first(good->compressed.size() / 2), good->plain_size));
    const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37};
    EXPECT_FALSE(brotli_decompress(junk, 10));
    // The same input succeeds with its true size, which shows that the failures above come from
    // the changed size or the cut.
    EXPECT_TRUE(brotli_decompress(good->compressed, good->plain_size));
}

TEST(EmbeddedTable, ScriptSourcesAreHashesOfTheEmbeddedBytesInPathOrder) {
    const auto table = shell_fixture::web_asset_table();
    const char* scripts[] = {"/assets/event-Fx03.js", "/assets/frame-Fx04.js", "/assets/index-Fx01.js"};
    // Equal lengths are required before the loop, which indexes both lists with the same i.
    ASSERT_EQ(table.global_sources.size(), std::size(scripts));
    for (std::size_t i = 0; i < std::size(scripts); ++i) {
        auto served = serve_asset(table, scripts[i]);
        ASSERT_TRUE(served);
        EXPECT_EQ(table.global_sources[i].text, sha256_source(served->body)) << scripts[i];
        // Eight characters of 'sha256- with its opening quote, 44 of base64 and the closing quote
        // make 53.
        EXPECT_EQ(table.global_sources[i].text.size(), 53u);
        EXPECT_EQ(table.global_sources[i].kind, CspSourceKind::Script);
    }
}

TEST(EmbeddedTable, PagesRecordTheirInlineScripts) {
    const auto table = shell_fixture::web_asset_table();
    // A page without inline scripts still has an entry, with an empty list.
    ASSERT_TRUE(table.page_sources.contains("/index.html"));
    EXPECT_TRUE(table.page_sources.at("/index.html").empty());
    ASSERT_TRUE(table.page_sources.contains("/inline.html"));
    ASSERT_EQ(table.page_sources.at("/inline.html").size(), 1u);
    EXPECT_EQ(table.page_sources.at("/inline.html")[0].text, sha256_source("window.inlineRan = true;"));
}

// A missing script-src is appended, and an existing one is extended after its own values. A source
// already present is not repeated, as with 'sha256-A' in the third case, and a page's own hashes
// appear only in that page's policy.
TEST(PagePolicy, ExtendsScriptSrcWithSelfAndTheHashes) {
    WebAssetTable t;
    t.global_sources = {{CspSourceKind::Script, "'sha256-A'"}, {CspSourceKind::Script, "'sha256-B'"}};
    t.page_sources["/p.html"] = {{CspSourceKind::Script, "'sha256-P'"}};
    struct Case {
        const char* configured;
        const char* page;
        const char* expected;
    } cases[] = {
        {"default-src 'self'; img-src 'self' data:;", "/index.html",
         "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-A' 'sha256-B'"},
        {"default-src 'self'; script-src https://cdn.invalid", "/p.html",
         "default-src 'self'; script-src https://cdn.invalid 'self' 'sha256-A' 'sha256-B' 'sha256-P'"},
        {"script-src 'self' 'sha256-A'", "/index.html", "script-src 'self' 'sha256-A' 'sha256-B'"},
        {"", "/index.html", "script-src 'self' 'sha256-A' 'sha256-B'"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_policy(c.configured, t, c.page), c.expected) << c.configured;
}

TEST(PagePolicy, StyleSrcChangesOnlyWithStyleSources) {
    WebAssetTable t;
    const char* configured = "style-src 'self' 'unsafe-inline'";
    // With no sources at all, script-src 'self' is still added but style-src stays as configured.
    EXPECT_EQ(page_policy(configured, t, "/index.html"), "style-src 'self' 'unsafe-inline'; script-src 'self'");
    t.global_sources = {{CspSourceKind::Style, "'sha256-S'"}};
    EXPECT_EQ(page_policy(configured, t, "/index.html"),
              "style-src 'self' 'unsafe-inline' 'sha256-S'; script-src 'self'");
}

}  // namespace
}  // namespace qv::webview
