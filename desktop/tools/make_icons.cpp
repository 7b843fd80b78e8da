// Draws the program's icon artwork (a cyan hexagonal outline with a solid centre on a transparent
// ground) and writes the bundle icons. Run by hand when the artwork changes; the outputs are committed.
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Draws the artwork at `size` pixels square and returns it as PNG bytes. All measures scale with
// `size`, so each icon is drawn afresh instead of being resampled.
std::vector<unsigned char> render_png(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double c = size / 2.0;
    auto hexagon = [&](double r) {
        for (int i = 0; i < 6; ++i) {
            // Corners are 60 degrees apart, starting at -90 degrees, which is the top because
            // cairo's y axis points down. For size 32 the outline's first corner is (16, 16 -
            // 13.44) = (16, 2.56).
            const double a = M_PI / 3.0 * i - M_PI / 2.0;
            const double x = c + r * std::cos(a);
            const double y = c + r * std::sin(a);
            if (i == 0) cairo_move_to(cr, x, y); else cairo_line_to(cr, x, y);
        }
        cairo_close_path(cr);
    };
    cairo_set_source_rgba(cr, 0.0, 0.78, 0.86, 1.0);
    // The floor keeps the outline visible when small: size 16 would give 1.44 and gets 1.5.
    cairo_set_line_width(cr, std::max(1.5, size * 0.09));
    hexagon(size * 0.42);
    cairo_stroke(cr);
    hexagon(size * 0.18);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::vector<unsigned char> png;
    // cairo hands the PNG over in pieces, and the callback appends each to `png`. The lambda
    // captures nothing so that it converts to a C function pointer; the vector travels through
    // `closure`.
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* data, unsigned int length) {
            auto* out = static_cast<std::vector<unsigned char>*>(closure);
            out->insert(out->end(), data, data + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

// Low byte first, as the ICO format needs: 0x0120 is written as 20 01.
void put16(std::vector<unsigned char>& out, unsigned v) {
    out.push_back(v & 0xff);
    out.push_back((v >> 8) & 0xff);
}
void put32(std::vector<unsigned char>& out, unsigned v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
// High byte first, for the lengths in the ICNS file: 300 becomes 00 00 01 2C.
void put32be(std::vector<unsigned char>& out, unsigned v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back((v >> s) & 0xff);
}

// The temporary stream closes the file at the end of the statement. The directory must already
// exist.
void write(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : ".";
    write(dir + "/32x32.png", render_png(32));
    write(dir + "/128x128.png", render_png(128));
    write(dir + "/128x128@2x.png", render_png(256));

    const int sizes[] = {16, 24, 32, 48, 64, 256};
    std::vector<std::vector<unsigned char>> images;
    for (int s : sizes) images.push_back(render_png(s));
    std::vector<unsigned char> ico;
    put16(ico, 0);
    put16(ico, 1);
    // The image count must match `sizes`, as must the 6 in the offset below.
    put16(ico, 6);
    // Image data starts behind the 6-byte header and six 16-byte entries, at 102; each entry then
    // moves the offset on by its image's size.
    unsigned offset = 6 + 16 * 6;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Width and height have one byte each, and 0 stands for 256.
        ico.push_back(sizes[i] >= 256 ? 0 : sizes[i]);
        ico.push_back(sizes[i] >= 256 ? 0 : sizes[i]);
        ico.push_back(0);
        ico.push_back(0);
        put16(ico, 1);
        put16(ico, 32);
        put32(ico, static_cast<unsigned>(images[i].size()));
        put32(ico, offset);
        offset += static_cast<unsigned>(images[i].size());
    }
    // Same order as the entries, or their offsets would point at the wrong image.
    for (const auto& img : images) ico.insert(ico.end(), img.begin(), img.end());
    write(dir + "/icon.ico", ico);

    std::vector<unsigned char> body;
    const std::pair<const char*, int> icns_types[] = {{"ic07", 128}, {"ic08", 256}};
    for (const auto& [type, size] : icns_types) {
        auto png = render_png(size);
        body.insert(body.end(), type, type + 4);
        // A chunk's length counts its own 8 bytes of type and length; the file header below
        // follows the same rule.
        put32be(body, static_cast<unsigned>(png.size() + 8));
        body.insert(body.end(), png.begin(), png.end());
    }
    std::vector<unsigned char> icns = {'i', 'c', 'n', 's'};
    put32be(icns, static_cast<unsigned>(body.size() + 8));
    icns.insert(icns.end(), body.begin(), body.end());
    write(dir + "/icon.icns", icns);
    std::printf("icons written to %s\n", dir.c_str());
    return 0;
}
