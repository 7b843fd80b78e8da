// The baseline: a bare WebKitGTK window loading a one-line page from a custom scheme; the page's one
// script posts a message. Moments go to stdout as "<name> <CLOCK_MONOTONIC ns>": "window-ready" (the
// loop is about to run), then "first-command" (the message arrived).
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

const char kPage[] = "<!doctype html><script>webkit.messageHandlers.bare.postMessage('hi')</script>";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(stream);
}

void report(const char* moment) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::printf("%s %lld\n", moment, static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    std::fflush(stdout);
}

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {
    static bool reported = false;
    if (reported) return;
    reported = true;
    report("first-command");
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 620);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    report("window-ready");
    gtk_main();
    return 0;
}
