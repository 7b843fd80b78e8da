#include "platform/webview/bridge.hpp"

#include <limits>

#include "adapter/records/json_reader.hpp"
#include "adapter/records/json_writer.hpp"
#include "platform/system/text.hpp"

namespace qv::webview {

namespace {

// The members of one JSON object as the bridge reads them. Strings are decoded and integers
// converted; arrays and objects are only checked, measured and kept as sent. A key given twice
// keeps its last value.
struct Members {
    struct Value {
        JsonKind kind = JsonKind::Null;
        std::string_view raw;                 // the value as sent
        std::string text;                     // a string, decoded
        std::optional<std::int64_t> integer;  // an integer within the 64-bit signed range
        std::size_t depth = 0;                // how deeply an array or object nests
    };
    std::map<std::string, Value, std::less<>> values;

    const Value* find(std::string_view key) const {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
    // A string member that is not empty.
    std::optional<std::string> text(std::string_view key) const {
        const Value* v = find(key);
        if (v == nullptr || v->kind != JsonKind::String || v->text.empty()) return std::nullopt;
        return v->text;
    }
    std::optional<std::int64_t> integer(std::string_view key) const {
        const Value* v = find(key);
        return v == nullptr ? std::nullopt : v->integer;
    }
};

// Reads `text` as one whole JSON object into `members`; false when it is anything else or not well
// formed. On a failure `members` keeps what was read before the text broke off, and `object` tells
// whether the text began as an object.
bool read_members_into(std::string_view text, Members& members, bool& object) {
    JsonReader r(text);
    JsonKind kind{};
    object = r.peek_kind(kind) && kind == JsonKind::Object && r.begin_object();
    if (!object) return false;
    bool more = false;
    while (r.next_member(more) && more) {
        std::string key(r.key());
        Members::Value v;
        const std::size_t start = r.next_offset();
        if (!r.peek_kind(v.kind)) return false;
        bool ok = true;
        if (v.kind == JsonKind::String) {
            ok = r.read_string(v.text);
        } else if (v.kind == JsonKind::Number) {
            JsonNumber n;
            ok = r.read_number(n, "a number");
            if (n.kind == JsonNumber::Kind::Signed) v.integer = n.i;
            if (n.kind == JsonNumber::Kind::Unsigned && n.u <= std::numeric_limits<std::int64_t>::max())
                v.integer = static_cast<std::int64_t>(n.u);
        } else {
            ok = r.skip_value(v.depth);
        }
        if (!ok) return false;
        v.raw = text.substr(start, r.offset() - start);
        members.values.insert_or_assign(std::move(key), std::move(v));
    }
    return !r.failed() && r.end_object() && r.finish();
}

// Reads `text` as one whole JSON object; nothing when it is anything else or not well formed.
std::optional<Members> read_members(std::string_view text) {
    Members members;
    bool object = false;
    if (!read_members_into(text, members, object)) return std::nullopt;
    return members;
}

// The id of an invoke: a "kind" of "invoke" and a positive integer "id".
std::optional<std::int64_t> invoke_id(const Members& msg) {
    const Members::Value* kind = msg.find("kind");
    if (kind == nullptr || kind->kind != JsonKind::String || kind->text != "invoke") return std::nullopt;
    const auto id = msg.integer("id");
    if (!id || *id <= 0) return std::nullopt;
    return id;
}

std::string json_text(std::string_view text) {
    std::string out;
    append_json_string(out, platform::utf8_lossy(text));
    return out;
}

}  // namespace

namespace {

// {"kind":"settle","id":<id>,"ok":<ok>, and the key of what follows.
void begin_settle(JsonWriter& w, std::int64_t id, bool ok) {
    w.begin_object();
    w.key("kind");
    w.string("settle");
    w.key("id");
    w.integer(id);
    w.key("ok");
    w.boolean(ok);
    w.key(ok ? "value" : "error");
}

}  // namespace

std::string settle_ok(std::int64_t id, std::string_view value_json) {
    std::string out;
    JsonWriter w(out);
    begin_settle(w, id, true);
    w.raw(value_json);
    w.end_object();
    return out;
}

// An error text that is not valid UTF-8 (one made from a peer's bytes, say) is sent with U+FFFD
// in place of each invalid sequence: writing it must never fail, or the call would never settle.
std::string settle_err(std::int64_t id, std::string_view error_text) {
    std::string out;
    JsonWriter w(out);
    begin_settle(w, id, false);
    w.string(platform::utf8_lossy(error_text));
    w.end_object();
    return out;
}

BridgeResponder::~BridgeResponder() {
    if (claim()) settle_(settle_err(id_, "the command was dropped without an answer"));
}

void BridgeResponder::ok(std::string value_json) {
    if (!claim()) return;
    const std::string value = platform::utf8_lossy(value_json);
    if (!json_well_formed(value)) {
        settle_(settle_err(id_, "the command answered with malformed JSON"));
        return;
    }
    settle_(settle_ok(id_, value));
}

void BridgeResponder::err(std::string error_text) {
    if (!claim()) return;
    settle_(settle_err(id_, error_text));
}

PageBridge::PageBridge(const AppContext& context, std::string window_label, commands::InvokeHandler handler,
                       std::shared_ptr<commands::AppHandle> app, WindowQuery window_query)
    : context_(context),
      label_(std::move(window_label)),
      handler_(std::move(handler)),
      app_(std::move(app)),
      window_query_(std::move(window_query)) {}

void PageBridge::handle(std::string_view message_text, const SettleFn& settle) {
    Members members;
    bool object = false;
    if (!read_members_into(message_text, members, object)) {
        // An invoke whose text breaks off after its kind and id (a lone surrogate escape from the
        // page's own serialiser, say) is answered rather than left hanging.
        if (object)
            if (auto id = invoke_id(members)) settle(settle_err(*id, kInvalidInvokeText));
        return;
    }
    const Members* msg = &members;
    // Without a usable id there is nothing to settle.
    const auto id = invoke_id(members);
    if (!id) return;

    const Members::Value* cmd_value = msg->find("cmd");
    if (cmd_value == nullptr || cmd_value->kind != JsonKind::String) {
        settle(settle_err(*id, "invoke message without a command name"));
        return;
    }
    const std::string& cmd = cmd_value->text;
    const Members::Value* args = msg->find("args");
    if (args == nullptr || args->kind != JsonKind::Object) {
        settle(settle_err(*id, "arguments of " + cmd + " must be a JSON object"));
        return;
    }
    if (args->depth > kMaxArgumentDepth) {
        settle(settle_err(*id, "arguments of " + cmd + " nest more than " + std::to_string(kMaxArgumentDepth) +
                                   " levels deep"));
        return;
    }

    if (cmd.find('|') != std::string::npos) {
        builtin(*id, cmd, args->raw, settle);
        return;
    }

    auto responder = std::make_shared<BridgeResponder>(*id, settle);
    if (handler_) {
        commands::Invocation inv{cmd, std::string(args->raw), responder, app_};
        handler_(std::move(inv));
    }
    // A handler that let go of the invocation without answering does not know the command.
    if (!responder->answered() && responder.use_count() == 1) responder->err("Command " + cmd + " not found");
}

void PageBridge::builtin(std::int64_t id, const std::string& cmd, std::string_view args_text, const SettleFn& settle) {
    if (!context_.permissions.known(cmd)) {
        settle(settle_err(id, "Command " + cmd + " not found"));
        return;
    }
    if (!context_.permissions.allows(label_, cmd)) {
        settle(settle_err(id, "built-in command " + cmd + " is not allowed for the window \"" + label_ + "\""));
        return;
    }
    const auto args = read_members(args_text);  // an object already checked by handle()
    if (!args) {
        settle(settle_err(id, "arguments of " + cmd + " must be a JSON object"));
        return;
    }

    if (cmd == "event|listen") {
        auto event = args->text("event");
        auto handler = args->integer("handler");
        if (!event || !handler) {
            settle(settle_err(id, "event|listen needs an event name and a handler id"));
            return;
        }
        const std::int64_t listener = next_listener_++;
        listeners_[listener] = Listener{*event, *handler};
        settle(settle_ok(id, std::to_string(listener)));
        return;
    }
    if (cmd == "event|unlisten") {
        auto event = args->text("event");
        auto listener = args->integer("eventId");
        if (!event || !listener) {
            settle(settle_err(id, "event|unlisten needs an event name and a listener id"));
            return;
        }
        auto it = listeners_.find(*listener);
        if (it != listeners_.end() && it->second.event == *event) listeners_.erase(it);
        settle(settle_ok(id, "null"));
        return;
    }
    if (cmd == "event|emit" || cmd == "event|emit_to") {
        auto event = args->text("event");
        if (!event) {
            settle(settle_err(id, cmd + " needs an event name"));
            return;
        }
        const Members::Value* payload = args->find("payload");
        app_->emit(*event, payload == nullptr ? "null" : std::string(payload->raw));
        settle(settle_ok(id, "null"));
        return;
    }
    if (cmd == "app|name") return settle(settle_ok(id, json_text(context_.package.name)));
    if (cmd == "app|version") return settle(settle_ok(id, json_text(context_.package.version.text())));
    if (cmd == "app|identifier") return settle(settle_ok(id, json_text(context_.config.identifier)));
    if (window_query_) {
        if (auto value = window_query_(cmd); value && json_well_formed(*value)) return settle(settle_ok(id, *value));
    }
    settle(settle_err(id, "built-in command " + cmd + " is not available in this shell"));
}

std::vector<std::string> PageBridge::event_messages(std::string_view event, std::string_view payload_json) const {
    std::vector<std::string> out;
    const std::string payload = platform::utf8_lossy(payload_json);
    JsonReader r(payload);
    std::size_t depth = 0;
    if (!r.skip_value(depth) || !r.finish() || depth > kMaxArgumentDepth) return out;
    for (const auto& [listener, l] : listeners_) {
        if (l.event != event) continue;
        std::string msg;
        JsonWriter w(msg);
        w.begin_object();
        w.key("kind");
        w.string("event");
        w.key("event");
        w.string(l.event);
        w.key("listener");
        w.integer(listener);
        w.key("payload");
        w.raw(payload);
        w.end_object();
        out.push_back(std::move(msg));
    }
    return out;
}

void PageBridge::reset_page() { listeners_.clear(); }

}  // namespace qv::webview
