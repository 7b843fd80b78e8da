// The baseline: a bare WebKitGTK window loading a one-line page from a custom scheme; the page's one
// script posts a message. Moments go to stdout as "<name> <CLOCK_MONOTONIC ns>": "window-ready" (the
// loop is about to run), then "first-command" (the message arrived).
//
// It is given every setting the desktop's shell makes that is not the desktop's own work, so that
// only that work stands between the two: the painting strategy in the environment, a web context
// with website data and cache folders of its own, the scheme registered as secure and CORS-enabled,
// the same web view settings and the same window size and title.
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
    report("main");
    g_setenv("WEBKIT_SKIA_HYBRID_PAINTING_MODE_STRATEGY", "PreferCPUIfIdle", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), "bare-window", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "bare-window", nullptr);
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare page");
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 620);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    report("window-ready");
    gtk_main();
    return 0;
}
