#include "platform/webview/bridge.hpp"

namespace qv::webview {

using nlohmann::json;

namespace {

// Follows the top-level "kind" and "id" of a message up to where its text stops being JSON; a later
// member of the same name replaces an earlier one, as in the parsed message.
class InvokeHead final : public nlohmann::json_sax<json> {
public:
    bool invoke_with_id() const { return top_object_ && kind_invoke_ && id_; }
    std::int64_t id() const { return *id_; }

    bool null() override { return value(false, std::nullopt); }
    bool boolean(bool) override { return value(false, std::nullopt); }
    bool number_integer(number_integer_t v) override { return value(false, v); }
    // As the parsed message reads it: an unsigned number past the signed range turns negative.
    bool number_unsigned(number_unsigned_t v) override { return value(false, static_cast<std::int64_t>(v)); }
    bool number_float(number_float_t, const string_t&) override { return value(false, std::nullopt); }
    bool binary(binary_t&) override { return value(false, std::nullopt); }
    bool string(string_t& v) override { return value(v == "invoke", std::nullopt); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_object_ = true;
        value(false, std::nullopt);
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        value(false, std::nullopt);
        ++depth_;
        return true;
    }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool key(string_t& k) override {
        if (depth_ == 1) key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The value just read sets the member it belongs to: whether it is the text "invoke", its integer.
    bool value(bool invoke_text, std::optional<std::int64_t> integer) {
        if (depth_ != 1) return true;
        if (key_ == "kind") kind_invoke_ = invoke_text;
        if (key_ == "id") id_ = integer && *integer > 0 ? integer : std::nullopt;
        return true;
    }
    bool end() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool top_object_ = false;
    bool kind_invoke_ = false;
    std::optional<std::int64_t> id_;
    std::string key_;
};

// The id of an invoke whose message breaks off after its kind and id, as the page writes them first.
std::optional<std::int64_t> broken_invoke_id(std::string_view message_text) {
    InvokeHead head;
    if (json::sax_parse(message_text, &head) || !head.invoke_with_id()) return std::nullopt;
    return head.id();
}

}  // namespace

std::string settle_ok(std::int64_t id, const json& value) {
    return json{{"kind", "settle"}, {"id", id}, {"ok", true}, {"value", value}}.dump();
}

std::string settle_err(std::int64_t id, const json& error) {
    return json{{"kind", "settle"}, {"id", id}, {"ok", false}, {"error", error}}.dump();
}

BridgeResponder::~BridgeResponder() {
    if (claim()) settle_(settle_err(id_, "the command was dropped without an answer"));
}

void BridgeResponder::ok(std::string value_json) {
    if (!claim()) return;
    json value = json::parse(value_json, nullptr, false);
    if (value.is_discarded()) {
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
    json msg = json::parse(message_text, nullptr, false);
    if (msg.is_discarded()) {
        // A call whose arguments do not parse (a lone surrogate escape, say) is answered, not left hanging.
        if (auto id = broken_invoke_id(message_text)) settle(settle_err(*id, std::string(kInvalidInvokeText)));
        return;
    }
    if (!msg.is_object()) return;
    auto kind = msg.find("kind");
    auto id_it = msg.find("id");
    if (kind == msg.end() || *kind != "invoke") return;
    // Without a usable id there is nothing to settle.
    if (id_it == msg.end() || !id_it->is_number_integer() || id_it->get<std::int64_t>() <= 0) return;
    const std::int64_t id = id_it->get<std::int64_t>();

    auto cmd_it = msg.find("cmd");
    auto args_it = msg.find("args");
    if (cmd_it == msg.end() || !cmd_it->is_string()) {
        settle(settle_err(id, "invoke message without a command name"));
        return;
    }
    const std::string cmd = cmd_it->get<std::string>();
    if (args_it == msg.end() || !args_it->is_object()) {
        settle(settle_err(id, "arguments of " + cmd + " must be a JSON object"));
        return;
    }

    if (cmd.find('|') != std::string::npos) {
        builtin(id, cmd, *args_it, settle);
        return;
    }

    auto responder = std::make_shared<BridgeResponder>(id, settle);
    if (handler_) {
        commands::Invocation inv{cmd, args_it->dump(), responder, app_};
        handler_(std::move(inv));
    }
    // A handler that let go of the invocation without answering does not know the command.
    if (!responder->answered() && responder.use_count() == 1) responder->err("Command " + cmd + " not found");
}

void PageBridge::builtin(std::int64_t id, const std::string& cmd, const json& args, const SettleFn& settle) {
    if (!context_.permissions.known(cmd)) {
        settle(settle_err(id, "Command " + cmd + " not found"));
        return;
    }
    if (!context_.permissions.allows(label_, cmd)) {
        settle(settle_err(id, "built-in command " + cmd + " is not allowed for the window \"" + label_ + "\""));
        return;
    }
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
        return it->get<std::string>();
    };

    if (cmd == "event|listen") {
        auto event = text_arg("event");
        auto handler = args.find("handler");
        if (!event || handler == args.end() || !handler->is_number_integer()) {
            settle(settle_err(id, "event|listen needs an event name and a handler id"));
            return;
        }
        const std::int64_t listener = next_listener_++;
        listeners_[listener] = Listener{*event, *handler};
        settle(settle_ok(id, listener));
        return;
    }
    if (cmd == "event|unlisten") {
        auto event = text_arg("event");
        auto listener = args.find("eventId");
        if (!event || listener == args.end() || !listener->is_number_integer()) {
            settle(settle_err(id, "event|unlisten needs an event name and a listener id"));
            return;
        }
        auto it = listeners_.find(listener->get<std::int64_t>());
        if (it != listeners_.end() && it->second.event == *event) listeners_.erase(it);
        settle(settle_ok(id, nullptr));
        return;
    }
    if (cmd == "event|emit" || cmd == "event|emit_to") {
        auto event = text_arg("event");
        if (!event) {
            settle(settle_err(id, cmd + " needs an event name"));
            return;
        }
        auto payload = args.find("payload");
        app_->emit(*event, payload == args.end() ? "null" : payload->dump());
        settle(settle_ok(id, nullptr));
        return;
    }
    if (cmd == "app|name") return settle(settle_ok(id, context_.package.name));
    if (cmd == "app|version") return settle(settle_ok(id, context_.package.version.text()));
    if (cmd == "app|identifier") return settle(settle_ok(id, context_.config.identifier));
    if (window_query_) {
        if (auto value = window_query_(cmd)) return settle(settle_ok(id, *value));
    }
    settle(settle_err(id, "built-in command " + cmd + " is not available in this shell"));
}

std::vector<std::string> PageBridge::event_messages(std::string_view event, std::string_view payload_json) const {
    std::vector<std::string> out;
    json payload = json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) return out;
    for (const auto& [listener, l] : listeners_) {
        if (l.event != event) continue;
        out.push_back(json{{"kind", "event"}, {"event", l.event}, {"listener", listener}, {"payload", payload}}.dump());
    }
    return out;
}

void PageBridge::reset_page() { listeners_.clear(); }

}  // namespace qv::webview
