/*
 * Opens one GTK window around a WebKitGTK view, serves it the embedded assets on the custom scheme
 * and carries messages between the page and PageBridge. ShellBuilder::run builds a ShellCore,
 * gives its raw pointer to the GTK and WebKit callbacks, and keeps it alive until gtk_main
 * returns. An invoke arrives as token-prefixed text in on_message, goes to the bridge, and is
 * settled as the reply to that same post. Events go the other way: ShellApp::emit queues
 * deliver_event, which runs a small script in the page. Work from other threads reaches the GUI
 * objects through post_to_gui, which accepts it only while the loop runs.
 */
#include "platform/webview/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <utility>

#include "adapter/records/json_writer.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/text.hpp"
#include "platform/webview/bridge.hpp"

namespace qv::webview {

namespace {

// The same name is written out again as the detail of the signal connected in run(); change both
// together, or on_message is never called. host_script puts it after a dot, so it must also be a
// valid JavaScript identifier.
constexpr const char* kHandlerName = "quarnvaleHost";

// True while the event loop runs. Afterwards work handed over from other threads is dropped (and its
// WebKit objects leaked): the process is ending and those objects belong to a loop that is gone.
std::atomic<bool> g_loop_running{false};

// Runs `fn` on the GUI thread: at once when called there, else queued on the default main context.
void post_to_gui(std::function<void()> fn) {
    if (!g_loop_running.load()) return;
    // GLib takes a plain function pointer and one data pointer, so the closure travels in a heap
    // box. The destroy callback below frees it after the call, whether it ran at once or from the
    // queue.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Ends the source after one run; asking to continue would run the same closure again
            // and again.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// WebKit paints a page's tiles with Skia, by default on GPU painting threads that each hold a GL context
// and a GPU resource cache of their own: under a software rasteriser some 70 MB of the web process for the
// console's few small tiles. Painting on the CPU painters while they are idle, and on the GPU painters once
// they are busy, keeps the compositor and heavy repaints on the GPU. The web process inherits the
// environment when it starts, so this runs before the first one; an operator's own choice is kept.
void prefer_cpu_painting_while_idle() {
    g_setenv("WEBKIT_SKIA_HYBRID_PAINTING_MODE_STRATEGY", "PreferCPUIfIdle", FALSE);
}

// 32 hex digits of 4 random bits each, 128 bits in all. Hex only, so host_script can put the token
// between single quotes in JavaScript without escaping.
std::string random_token() {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out.push_back(kHex[rd() % 16]);
    return out;
}

// A null `s` is no match: WebKit gives a null URI for a view that has loaded nothing yet.
bool starts_with(const char* s, const std::string& prefix) {
    return s != nullptr && std::string_view(s).starts_with(prefix);
}

// "text/html; charset=utf-8" gives "text/html". Without a semicolon find() returns npos and substr
// keeps the whole text.
std::string mime_only(const std::string& content_type) {
    return content_type.substr(0, content_type.find(';'));
}

struct ShellCore;

// The application's handle for sending events to the page. ShellCore owns this object, so the
// pointer back is weak: a shared one would form a cycle and neither would be freed.
class ShellApp final : public commands::AppHandle {
public:
    explicit ShellApp(std::weak_ptr<ShellCore> core) : core_(std::move(core)) {}
    void emit(const std::string& event, const std::string& payload_json) override;

private:
    std::weak_ptr<ShellCore> core_;
};

// The state shared by the callbacks of one window. It is held by a shared_ptr in run() for as long
// as the loop runs, which is what lets GTK and WebKit signals carry a bare pointer to it.
struct ShellCore : std::enable_shared_from_this<ShellCore>, ShellControl {
    AppContext context;
    WindowConfig window_config;
    ShellSettings settings;
    commands::InvokeHandler handler;
    RunEventFn on_event;
    // Made once per core. run() writes it into the injected script and on_message expects it in
    // front of each message, so it must not change once the script is built.
    std::string token = random_token();
    std::shared_ptr<ShellApp> app_handle;
    // Keeps a reference to `context` above, which must therefore stay declared before it, so that
    // it is destroyed after it.
    std::unique_ptr<PageBridge> bridge;
    // `window` and `view` are set by run() and return to null when the window is destroyed; code
    // that can run after that tests them first.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    bool running = false;

    std::string start_uri() const {
        if (settings.dev_build) return context.config.dev_url;
        return std::string(kOrigin) + "/" + window_config.start_page;
    }

    bool own_page(const char* uri) const {
        if (starts_with(uri, std::string(kOrigin) + "/")) return true;
        return settings.dev_build && starts_with(uri, context.config.dev_url);
    }

    // GUI thread only. The event is dropped when the window is gone or the view shows a page that
    // is not ours. Otherwise the bridge makes one message for each listener of the event, and each
    // is run as its own script.
    void deliver_event(const std::string& event, const std::string& payload) {
        if (view == nullptr || !own_page(webkit_web_view_get_uri(view))) return;
        for (const auto& msg : bridge->event_messages(event, payload)) {
            // The message is JSON, so it can stand in the script as a JavaScript literal. The
            // guard makes the script do nothing in a document where the host object is missing or
            // the page has not yet set its `receive` function. No result is asked for.
            std::string script =
                "(function(h,m){if(h&&typeof h.receive==='function')h.receive(m);})(window.__QUARNVALE_HOST__," +
                msg + ");";
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    }

    // ShellControl
    void call_page_function(const std::string& body,
                            std::function<void(bool, std::string)> done) override {
        // WebKit answers later, after this function has returned, so `done` is moved to the heap
        // and passed along as the callback's data.
        auto* cb = new std::function<void(bool, std::string)>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes the boxed callback back, so that it is freed on the error path and on the
                // success path alike.
                std::unique_ptr<std::function<void(bool, std::string)>> fn(
                    static_cast<std::function<void(bool, std::string)>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    std::string text = error ? error->message : "unknown error";
                    if (error) g_error_free(error);
                    (*fn)(false, text);
                    return;
                }
                // A result with no JSON form, such as the undefined of a function that returns
                // nothing, gives a null pointer here and is reported as "null".
                char* json = jsc_value_to_json(value, 0);
                std::string out = json ? json : "null";
                g_free(json);
                g_object_unref(value);
                (*fn)(true, out);
            },
            cb);
    }
    void load_uri(const std::string& uri) override { webkit_web_view_load_uri(view, uri.c_str()); }
    std::string current_uri() const override {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri ? uri : "";
    }
    std::shared_ptr<commands::AppHandle> app() override { return app_handle; }
    // Destroying the window fires its "destroy" handler, which clears `window` and `view` and ends
    // gtk_main. A second call finds `window` null and does nothing.
    void quit() override {
        if (window != nullptr) gtk_widget_destroy(window);
    }

    // The answer to a read-only window built-in, as JSON.
    std::optional<std::string> window_query(const std::string& cmd) {
        GtkWindow* w = GTK_WINDOW(window);
        auto flag = [](gboolean b) { return std::string(b ? "true" : "false"); };
        if (cmd == "window|title") {
            std::string out;
            // GTK may return no title at all, which is answered as an empty JSON string. The text
            // is made valid UTF-8 before it is quoted.
            append_json_string(out, platform::utf8_lossy(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
            return out;
        }
        if (cmd == "window|is_resizable") return flag(gtk_window_get_resizable(w));
        if (cmd == "window|is_decorated") return flag(gtk_window_get_decorated(w));
        if (cmd == "window|is_visible") return flag(gtk_widget_get_visible(window));
        if (cmd == "window|is_maximized") return flag(gtk_window_is_maximized(w));
        if (cmd == "window|is_focused") return flag(gtk_window_is_active(w));
        if (cmd == "window|is_closable") return flag(gtk_window_get_deletable(w));
        if (cmd == "window|inner_size") {
            int width = 0;
            int height = 0;
            gtk_window_get_size(w, &width, &height);
            // A window of 1200 by 800 answers {"width":1200,"height":800}. The size is in GTK's
            // logical pixels; window|scale_factor gives the whole number that turns them into
            // device pixels.
            return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}";
        }
        if (cmd == "window|scale_factor") return std::to_string(gtk_widget_get_scale_factor(window));
        return std::nullopt;
    }
};

// The closure may run after the caller has returned, so it holds copies of both strings. The core
// is locked only on the GUI thread, at the moment of delivery; if it is gone by then the event is
// dropped.
void ShellApp::emit(const std::string& event, const std::string& payload_json) {
    post_to_gui([core = core_, event, payload_json] {
        if (auto c = core.lock()) c->deliver_event(event, payload_json);
    });
}

// Keeps one page message's reply until its settle arrives, on whatever thread that happens.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* js = nullptr;
    ~PendingReply() {
        if (js) g_object_unref(js);
        if (reply) webkit_script_message_reply_unref(reply);
    }
};

// Makes the function that answers one page message. It takes its own references to the reply and
// to the JavaScript context, because the settle may come long after on_message has returned; the
// context is needed to build the string value handed back.
SettleFn settle_through(WebKitScriptMessageReply* reply, JSCContext* js) {
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))};
    // The last owner may be a pool thread; WebKit objects are released on the GUI thread.
    std::shared_ptr<PendingReply> holder(pending, [](PendingReply* p) { post_to_gui([p] { delete p; }); });
    // Each queued closure shares `holder`, so the reply outlives the handler's copy of this
    // function until the answer has been given on the GUI thread.
    return [holder](std::string settle_json) {
        post_to_gui([holder, settle_json = std::move(settle_json)] {
            JSCValue* value = jsc_value_new_string(holder->js, settle_json.c_str());
            webkit_script_message_reply_return_value(holder->reply, value);
            g_object_unref(value);
        });
    };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    // Only the top frame of our own page holds the token; anything else is dropped unanswered.
    if (!core->own_page(webkit_web_view_get_uri(core->view)) || !jsc_value_is_string(value)) return TRUE;
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    // The page posts token, newline, message: with token "ab12" the text "ab12\n{...}" passes
    // "{...}" to the bridge. That part is a view into `text`, valid only until this function
    // returns.
    const std::string prefix = core->token + "\n";
    if (!text.starts_with(prefix)) return TRUE;
    core->bridge->handle(std::string_view(text).substr(prefix.size()),
                         settle_through(reply, jsc_value_get_context(value)));
    return TRUE;
}

// Answers one request for a page or asset. Another host under the scheme, or a path that
// serve_asset does not know, ends in a "not found" error.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedAsset> asset;
    if (starts_with(uri, std::string(kOrigin) + "/")) {
        asset = serve_asset(core->context.assets, webkit_uri_scheme_request_get_path(request));
    }
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Read before the next line moves the body away; afterwards asset->body no longer tells the
    // length.
    const gsize size = asset->body.size();
    auto* body = new std::string(std::move(asset->body));
    // The bytes are not copied: GBytes points into the heap string and deletes it when its last
    // reference goes. The stream holds the bytes and the response holds the stream, so the local
    // references can be dropped as soon as each is passed on.
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime_only(asset->content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    // The policy belongs to a document, so it is sent with HTML only, and it is worked out for
    // this asset's key.
    if (asset->is_html) {
        const std::string policy = page_policy(core->context.config.csp, core->context.assets, asset->key);
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    // The response takes ownership of `headers`, which is why they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Keeps the view on our own pages. Requests for a new window are refused outright, and a
// navigation goes ahead only if own_page accepts its target. Returning FALSE for other decisions,
// such as those about responses, leaves them to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (core->own_page(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    return FALSE;
}

// Listeners are cleared at commit, when the new document replaces the old one; waiting for the end
// of the load would also discard those the new page had registered meanwhile. PageLoaded is
// reported for each finished load, reloads included, and WebKit also signals the finish after a
// load that failed.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) core->bridge->reset_page();
    if (event == WEBKIT_LOAD_FINISHED && core->on_event) core->on_event(RunEvent::PageLoaded, *core);
}

// WebDriver support exists only in the shell built for tests (QV_TEST_AUTOMATION): in any other
// build nothing, the environment included, can let a driver take the window or run script in it.
#ifdef QV_TEST_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    // The driver is given the existing view rather than a new one, so it works in the window the
    // operator would see.
    return static_cast<ShellCore*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->context.package.name.c_str());
    const auto& v = core->context.package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}
#endif

// A base of "/home/u/.local/share" and an identifier "app.id" give
// "/home/u/.local/share/app.id/webview".
std::string user_dir(const char* base, const std::string& identifier) {
    gchar* path = g_build_filename(base, identifier.c_str(), "webview", nullptr);
    std::string out = path;
    g_free(path);
    return out;
}

// The web view keeps the page's local storage (the first-run runtime choice) and its caches in
// these folders, so they are judged as every folder of the program's state is: in folders that
// another account may change the window keeps nothing between runs, and says why on standard error.
bool own_web_view_folders(const std::string& data_dir, const std::string& cache_dir) {
    // The first refusal decides: the window then uses neither folder, and the second is not judged
    // if the first has failed.
    for (const std::string* dir : {&data_dir, &cache_dir}) {
        const platform::FolderJudgement judged = platform::judge_own_folder(platform::utf8_path(*dir), platform::Missing::Make);
        if (judged) continue;
        std::fprintf(stderr, "web view storage: %s; the window keeps nothing between runs\n",
                     platform::escape_controls(judged.refusal).c_str());
        return false;
    }
    return true;
}

}  // namespace

// Builds the script that defines window.__QUARNVALE_HOST__. `post` sends the token, a newline and
// the message, and passes a non-empty string reply, parsed as JSON, to `receive`. The first
// function assigned to `receive` stays and later assignments are ignored; this works on the frozen
// object because the function lives in the closure variable `recv`. The token is also a closure
// variable, not a property of the host object.
std::string host_script(const std::string& handler_name, const std::string& token) {
    return "(function(){"
           "if(window.__QUARNVALE_HOST__)return;"
           "var w=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers." +
           handler_name +
           ";if(!w)return;"
           "var t='" +
           token +
           "',recv=null;"
           "var host={"
           "post:function(message){"
           "w.postMessage(t+'\\n'+String(message)).then(function(r){"
           "if(typeof r==='string'&&r.length&&typeof recv==='function')recv(JSON.parse(r));"
           "},function(){});},"
           "get receive(){return recv;},"
           "set receive(fn){if(recv===null&&typeof fn==='function')recv=fn;}"
           "};"
           "Object.defineProperty(window,'__QUARNVALE_HOST__',"
           "{value:Object.freeze(host),writable:false,configurable:false,enumerable:false});"
           "})();";
}

ShellSettings default_shell_settings() {
    ShellSettings s;
#ifdef QV_DEV_BUILD
    s.dev_build = true;
#endif
#ifdef QV_TEST_AUTOMATION
    // Both the test build and the exact value "1" are needed; an unset variable or "true" leaves
    // automation off.
    const char* automation = std::getenv("QUARNVALE_TEST_AUTOMATION");
    s.automation = automation != nullptr && std::string_view(automation) == "1";
#endif
    return s;
}

ShellBuilder::ShellBuilder() : settings_(default_shell_settings()) {}
ShellBuilder::ShellBuilder(ShellSettings settings) : settings_(std::move(settings)) {}

ShellBuilder& ShellBuilder::invoke_handler(commands::InvokeHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

// Replaces the whole set, the build's defaults included, not just the fields the caller changed.
ShellBuilder& ShellBuilder::settings(ShellSettings settings) {
    settings_ = std::move(settings);
    return *this;
}

// Blocks until the window is closed, then returns empty; an error is returned only before the
// window is built. Must be called on the thread that is to be the GUI thread. `on_event` gets
// Ready before the loop starts, PageLoaded during it and Exit after it.
std::optional<ShellError> ShellBuilder::run(AppContext context, RunEventFn on_event) {
#ifndef QV_TEST_AUTOMATION
    // Asking for automation in a build without it is an error, so that a test run does not go on
    // waiting for a driver that can never connect.
    if (settings_.automation) return ShellError{"this build of the window cannot be driven by WebDriver"};
#endif
    // Points into `context`, so the entry is copied into the core before `context` is moved. If
    // several entries match, the last one is used.
    const WindowConfig* main_window = nullptr;
    for (const auto& w : context.config.windows) {
        if (w.label == "main" && w.create_at_start) main_window = &w;
    }
    if (main_window == nullptr) return ShellError{"the configuration has no window \"main\""};
    // Asset keys begin with a slash, so "index.html" is looked up as "/index.html". A dev build
    // loads from its development address and needs no embedded start page.
    if (!settings_.dev_build && context.assets.find("/" + main_window->start_page) == nullptr) {
        return ShellError{"start page " + main_window->start_page + " is not among the embedded assets"};
    }

    // Before GTK starts threads of its own that might read the environment.
    prefer_cpu_painting_while_idle();
    // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
    // gets an error it can show.
    if (!gtk_init_check(nullptr, nullptr)) return ShellError{"cannot open a display for the window"};

    auto core = std::make_shared<ShellCore>();
    core->window_config = *main_window;
    core->context = std::move(context);
    core->settings = settings_;
    core->handler = handler_;
    core->on_event = std::move(on_event);
    core->app_handle = std::make_shared<ShellApp>(core);
    // Comes after the context has been moved into the core, because the bridge keeps a reference
    // to it. The query captures a bare pointer: the core owns the bridge, and a shared one would
    // keep the core alive forever.
    core->bridge = std::make_unique<PageBridge>(
        core->context, core->window_config.label, core->handler, core->app_handle,
        [raw = core.get()](const std::string& cmd) { return raw->window_query(cmd); });

    const std::string& identifier = core->context.config.identifier;
    const std::string data_dir =
        settings_.data_dir.empty() ? user_dir(g_get_user_data_dir(), identifier) : settings_.data_dir;
    const std::string cache_dir = user_dir(g_get_user_cache_dir(), identifier);
    // The tests run left to right: an incognito window is ephemeral without its folders being
    // judged at all. The data_dir setting replaces only the data folder; the cache stays under the
    // user's cache directory.
    WebKitWebsiteDataManager* data_manager =
        core->window_config.incognito || !own_web_view_folders(data_dir, cache_dir)
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                              cache_dir.c_str(), nullptr);
    core->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    // The scheme has to be known to the context before the view loads its first page from it.
    webkit_web_context_register_uri_scheme(core->web_context, kScheme, on_scheme_request, core.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
#ifdef QV_TEST_AUTOMATION
    if (settings_.automation) {
        webkit_web_context_set_automation_allowed(core->web_context, TRUE);
        g_signal_connect(core->web_context, "automation-started", G_CALLBACK(on_automation_started), core.get());
    }
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // WebKit expects a null-terminated array of C strings. `dev_pattern` is a named variable
    // because the array only points at its text, which must last until the script is created.
    std::vector<const char*> allow = {"quarnvale://*/*"};
    const std::string dev_pattern = core->context.config.dev_url + "*";
    if (settings_.dev_build) allow.push_back(dev_pattern.c_str());
    allow.push_back(nullptr);
    const std::string script = host_script(kHandlerName, core->token);
    // Injected at document start, so the host object exists before the page's own scripts run, and
    // in the top frame only, so embedded frames do not get the token.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quarnvaleHost", G_CALLBACK(on_message),
                     core.get());

    WebKitSettings* web_settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings, settings_.dev_build);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
#ifdef QV_TEST_AUTOMATION
    if (settings_.automation) webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
#endif

    // The web context, content manager and automation flag can be set only while the view is being
    // constructed, so they must be complete by this point.
    core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context,
                                              "user-content-manager", content, "settings", web_settings,
                                              "is-controlled-by-automation", settings_.automation ? TRUE : FALSE,
                                              nullptr));
    g_object_unref(content);
    g_object_unref(web_settings);
    g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), core.get());
    g_signal_connect(core->view, "load-changed", G_CALLBACK(on_load_changed), core.get());
#ifdef QV_TEST_AUTOMATION
    if (settings_.automation) {
        // A driver closing the browsing context closes the window like the operator would.
        g_signal_connect(core->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             auto* c = static_cast<ShellCore*>(data);
                             if (c->window != nullptr) gtk_widget_destroy(c->window);
                         }),
                         core.get());
    }
#endif

    const WindowConfig& wc = core->window_config;
    core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(core->window);
    gtk_window_set_title(window, wc.title.c_str());
    gtk_window_set_default_size(window, wc.width, wc.height);
    gtk_window_set_resizable(window, wc.resizable);
    gtk_window_set_decorated(window, wc.decorations);
    gtk_window_set_deletable(window, wc.closable);
    gtk_window_set_keep_above(window, wc.always_on_top);
    const Icon& icon = core->context.default_icon;
    // The pixels must be exactly width * height * 4 bytes: a 32 by 32 icon needs 4096. The cast
    // makes the product a size_t, so large sizes do not overflow int. An icon that does not fit is
    // skipped and the window opens without it.
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                       icon.height, icon.width * 4, nullptr, nullptr);
        // The first pixbuf only borrows the context's pixels. The copy owns its memory, so the
        // window's icon does not depend on how long the context lives.
        GdkPixbuf* owned = gdk_pixbuf_copy(borrowed);
        gtk_window_set_icon(window, owned);
        g_object_unref(owned);
        g_object_unref(borrowed);
    }
    // The window now owns the view, so destroying the window takes the view with it; that is why
    // the handler below clears both pointers.
    gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
    g_signal_connect(core->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* c = static_cast<ShellCore*>(data);
                         c->window = nullptr;
                         c->view = nullptr;
                         gtk_main_quit();
                     }),
                     core.get());

    webkit_web_view_load_uri(core->view, core->start_uri().c_str());
    if (wc.visible) gtk_widget_show_all(core->window);
    core->running = true;
    // Set before Ready is reported, so that an event emitted from that callback is not dropped by
    // post_to_gui.
    g_loop_running = true;
    if (core->on_event) core->on_event(RunEvent::Ready, *core);
    gtk_main();
    // Cleared before Exit is reported: from here on events and settles are dropped, including
    // those sent from the Exit callback itself.
    g_loop_running = false;
    core->running = false;
    if (core->on_event) core->on_event(RunEvent::Exit, *core);
    g_object_unref(core->web_context);
    return std::nullopt;
}

}  // namespace qv::webview
