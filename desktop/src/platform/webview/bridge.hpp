// The page side of the host bridge as native code sees it: one JSON message per invoke, answered by
// exactly one settle message; built-in "<group>|<command>" calls are routed here and checked against the
// window's granted set, everything else goes to the application's handler.
//
// Messages are read and written with the records' pull reader and writer: nothing here recurses
// over the page's values, and arguments nested as deeply as the records' nesting budget or deeper
// are answered with an error instead of being handed on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/invocation.hpp"
#include "platform/webview/app_context.hpp"

namespace qv::webview {

// Delivers one settle message (JSON text) to the page that sent the invoke. Callable from any thread;
// the shell carries it to its GUI thread.
using SettleFn = std::function<void(std::string settle_json)>;

// Answers the read-only window built-ins ("window|title" and the like) from the live window with a
// JSON value; empty when the shell does not implement the command.
using WindowQuery = std::function<std::optional<std::string>(const std::string& command)>;

// Arguments and event payloads may nest at most this many levels (the arguments object itself is
// the first), fewer than the records' nesting budget, so the reader of the arguments can take them.
inline constexpr std::size_t kMaxArgumentDepth = 127;
// The error of an invoke whose message is not valid JSON after its kind and id.
inline constexpr std::string_view kInvalidInvokeText = "invoke message is not valid JSON";

// `value_json` is one well-formed JSON value; `error_text` any text (invalid UTF-8 becomes U+FFFD).
std::string settle_ok(std::int64_t id, std::string_view value_json);
std::string settle_err(std::int64_t id, std::string_view error_text);

class PageBridge {
public:
    PageBridge(const AppContext& context, std::string window_label, commands::InvokeHandler handler,
               std::shared_ptr<commands::AppHandle> app, WindowQuery window_query);

    // One message from the page (already checked to come from our own top frame). Runs on the GUI thread.
    void handle(std::string_view message_text, const SettleFn& settle);

    // The event messages for every listener of `event`; empty when the payload is not JSON or
    // nests too deeply.
    std::vector<std::string> event_messages(std::string_view event, std::string_view payload_json) const;

    // A new document replaced the page: its listeners are gone.
    void reset_page();

    std::size_t listener_count() const { return listeners_.size(); }

private:
    void builtin(std::int64_t id, const std::string& cmd, std::string_view args, const SettleFn& settle);

    const AppContext& context_;
    std::string label_;
    commands::InvokeHandler handler_;
    std::shared_ptr<commands::AppHandle> app_;
    WindowQuery window_query_;
    struct Listener {
        std::string event;
        std::int64_t handler = 0;
    };
    std::map<std::int64_t, Listener> listeners_;
    std::int64_t next_listener_ = 1;
};

// The one-shot answer channel handed to the application's handler.
class BridgeResponder final : public commands::Responder {
public:
    BridgeResponder(std::int64_t id, SettleFn settle) : id_(id), settle_(std::move(settle)) {}
    ~BridgeResponder() override;
    void ok(std::string value_json) override;
    void err(std::string error_text) override;
    bool answered() const { return answered_.load(); }

private:
    bool claim() { return !answered_.exchange(true); }
    std::int64_t id_;
    SettleFn settle_;
    std::atomic<bool> answered_{false};
};

}  // namespace qv::webview
