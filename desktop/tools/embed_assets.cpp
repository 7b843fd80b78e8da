// Build step: turns the console's build output into a C++ source holding every file brotli-compressed,
// the SHA-256 policy sources of its scripts (over the same plain bytes), and the 16 x 16 window icon
// decoded to RGBA from the icon file.
//
//   embed_assets --dist DIR --icon FILE.ico --namespace NS --out FILE.cpp
//
// The output is rewritten only when its text changes, so an unchanged console rebuilds nothing.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        fail("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& plain) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The bodies of a page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        const std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        const std::string tag = low.substr(pos, tag_end - pos);
        const std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        if (tag.find(" src=") == std::string::npos && tag.find(" src =") == std::string::npos) {
            std::string body = html.substr(tag_end + 1, close - tag_end - 1);
            if (!body.empty()) out.push_back(body);
        }
        pos = close + 1;
    }
    return out;
}

struct Rgba {
    int width = 0;
    int height = 0;
    std::string pixels;
};

unsigned le16(const std::string& s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}
unsigned le32(const std::string& s, std::size_t at) { return le16(s, at) | (le16(s, at + 2) << 16); }

Rgba icon_16(const fs::path& ico_path) {
    const std::string ico = read_file(ico_path);
    if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) fail(ico_path.string() + " is not an icon file");
    const unsigned count = le16(ico, 4);
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        if (entry + 16 > ico.size()) break;
        if (static_cast<unsigned char>(ico[entry]) != 16 || static_cast<unsigned char>(ico[entry + 1]) != 16) continue;
        const unsigned size = le32(ico, entry + 8);
        const unsigned offset = le32(ico, entry + 12);
        if (static_cast<std::size_t>(offset) + size > ico.size()) fail("truncated image in " + ico_path.string());
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico.data() + offset), size, &error) ||
            !gdk_pixbuf_loader_close(loader, &error)) {
            fail("cannot decode the 16 x 16 image of " + ico_path.string() + ": " + (error ? error->message : "?"));
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(gdk_pixbuf_loader_get_pixbuf(loader), FALSE, 0, 0, 0);
        g_object_unref(loader);
        Rgba out;
        out.width = gdk_pixbuf_get_width(pixbuf);
        out.height = gdk_pixbuf_get_height(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
        for (int y = 0; y < out.height; ++y) {
            out.pixels.append(reinterpret_cast<const char*>(px + y * stride), static_cast<std::size_t>(out.width) * 4);
        }
        g_object_unref(pixbuf);
        if (out.width != 16 || out.height != 16) fail("the 16 x 16 entry of " + ico_path.string() + " has another size");
        return out;
    }
    fail(ico_path.string() + " has no 16 x 16 image");
}

void bytes_literal(std::ostringstream& out, const std::string& name, const std::string& data) {
    out << "alignas(16) const unsigned char " << name << "[] = {";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ",";
    }
    if (data.empty()) out << "0";
    out << "\n};\n";
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opts;
    for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
    for (const char* key : {"--dist", "--icon", "--namespace", "--out"}) {
        if (!opts.count(key)) fail(std::string("missing option ") + key);
    }
    const fs::path dist = opts["--dist"];
    if (!fs::is_directory(dist) || !fs::exists(dist / "index.html")) {
        fail("the console's build output " + dist.string() +
             " is missing (or has no index.html); build the console first: (cd console && npm run build)");
    }

    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        files.emplace_back("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
    }
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated by embed_assets from " << dist.generic_string() << "; do not edit.\n"
        << "#include \"platform/webview/app_context.hpp\"\n\n"
        << "namespace " << opts["--namespace"] << " {\nnamespace {\n\n";
    std::vector<std::string> script_sources;
    std::map<std::string, std::vector<std::string>> page_sources;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string plain = read_file(files[i].second);
        bytes_literal(out, "kFile" + std::to_string(i), compress(plain));
        const std::string ext = lower(files[i].second.extension().string());
        if (ext == ".js" || ext == ".mjs") script_sources.push_back(sha256_source(plain));
        if (ext == ".html" || ext == ".htm") {
            auto& list = page_sources[files[i].first];
            for (const auto& body : inline_scripts(plain)) list.push_back(sha256_source(body));
        }
        out << "constexpr std::size_t kPlain" << i << " = " << plain.size() << ";\n";
    }
    const Rgba icon = icon_16(opts["--icon"]);
    bytes_literal(out, "kIcon", icon.pixels);

    out << "\n}  // namespace\n\nqv::webview::WebAssetTable web_asset_table() {\n"
        << "    qv::webview::WebAssetTable t;\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    t.files.push_back({" << quoted(files[i].first) << ", {kFile" << i << ", sizeof kFile" << i
            << "}, kPlain" << i << "});\n";
    }
    for (const auto& s : script_sources) {
        out << "    t.global_sources.push_back({qv::webview::CspSourceKind::Script, " << quoted(s) << "});\n";
    }
    for (const auto& [page, list] : page_sources) {
        out << "    t.page_sources[" << quoted(page) << "];\n";
        for (const auto& s : list) {
            out << "    t.page_sources[" << quoted(page) << "].push_back({qv::webview::CspSourceKind::Script, "
                << quoted(s) << "});\n";
        }
    }
    out << "    return t;\n}\n\nqv::webview::Icon default_window_icon() {\n"
        << "    return qv::webview::Icon{" << icon.width << ", " << icon.height
        << ", std::vector<std::uint8_t>(kIcon, kIcon + sizeof kIcon)};\n}\n\n}  // namespace "
        << opts["--namespace"] << "\n";

    const fs::path target = opts["--out"];
    const std::string text = out.str();
    if (fs::exists(target) && read_file(target) == text) return 0;
    fs::create_directories(target.parent_path());
    const fs::path tmp = target.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, target);
    return 0;
}
