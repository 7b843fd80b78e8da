// window_grab NAME X Y W H OUT.png: what the X server shows of the top-level window called NAME, in the
// rectangle given (window coordinates), read from the screen rather than from the program, so that it is
// what the operator sees. Writes the rectangle to OUT.png and prints {"hash":"<16 hex digits>"}, a hash
// of its pixels. Exits 1 with a line on standard error when there is no such window or rectangle.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "window_grab: %s\n", text.c_str());
    return 1;
}

bool to_int(const char* text, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < -100000 || value > 100000) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) return fail("usage: window_grab NAME X Y W H OUT.png");
    const std::string name = argv[1];
    int x = 0, y = 0, w = 0, h = 0;
    if (!to_int(argv[2], x) || !to_int(argv[3], y) || !to_int(argv[4], w) || !to_int(argv[5], h) || w <= 0 ||
        h <= 0) {
        return fail("the rectangle is not four whole numbers with a positive size");
    }
    if (!gdk_init_check(&argc, &argv)) return fail("cannot open the display");
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return fail("the display is not an X server");
    Display* x11 = gdk_x11_display_get_xdisplay(display);
    const Window root = DefaultRootWindow(x11);

    // Top-level windows are children of the root while no window manager reparents them (a virtual
    // display), or grandchildren under one; either way the named, viewable one is wanted.
    std::vector<Window> found;
    auto visit = [&](Window parent, int depth, auto& self) -> void {
        Window root_return = 0, parent_return = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x11, parent, &root_return, &parent_return, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(x11, children[i], &attributes) || attributes.map_state != IsViewable) continue;
            char* window_name = nullptr;
            if (XFetchName(x11, children[i], &window_name) && window_name != nullptr) {
                if (name == window_name) found.push_back(children[i]);
                XFree(window_name);
            } else if (depth == 0) {
                self(children[i], depth + 1, self);
            }
        }
        if (children != nullptr) XFree(children);
    };
    visit(root, 0, visit);
    if (found.size() != 1) {
        return fail(std::to_string(found.size()) + " viewable windows are called \"" + name + "\"");
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(x11, found[0], &attributes);
    if (x < 0 || y < 0 || x + w > attributes.width || y + h > attributes.height) {
        return fail("the rectangle is not inside the window of " + std::to_string(attributes.width) + "x" +
                    std::to_string(attributes.height));
    }
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(x11, found[0], root, 0, 0, &root_x, &root_y, &child);

    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), root_x + x, root_y + y, w, h);
    if (shot == nullptr) return fail("the screen could not be read");
    // FNV-1a over the pixels, row by row (a row's padding is not part of the picture).
    std::uint64_t hash = 14695981039346656037ull;
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int row_bytes = gdk_pixbuf_get_width(shot) * gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row) {
        for (int i = 0; i < row_bytes; ++i) {
            hash ^= pixels[row * stride + i];
            hash *= 1099511628211ull;
        }
    }
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, argv[6], "png", &error, nullptr);
    g_object_unref(shot);
    if (!saved) {
        const std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail("cannot write " + std::string(argv[6]) + ": " + text);
    }
    std::printf("{\"hash\":\"%016llx\"}\n", static_cast<unsigned long long>(hash));
    return 0;
}
