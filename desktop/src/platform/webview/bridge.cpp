#include "platform/webview/bridge.hpp"

#include "platform/system/text.hpp"

namespace qv::webview {

using nlohmann::json;

// Texts that are not valid UTF-8 (an error text made from a peer's bytes, say) are sent with
// U+FFFD in place of each invalid sequence: writing them must never fail, or the call would
// never settle.
std::string settle_ok(std::int64_t id, const json& value) {
    return json{{"kind", "settle"}, {"id", id}, {"ok", true}, {"value", value}}.dump(-1, ' ', false,
                                                                                      json::error_handler_t::replace);
}

std::string settle_err(std::int64_t id, const json& error) {
    return json{{"kind", "settle"}, {"id", id}, {"ok", false}, {"error", error}}.dump(-1, ' ', false,
                                                                                        json::error_handler_t::replace);
}

BridgeResponder::~BridgeResponder() {
    if (claim()) settle_(settle_err(id_, "the command was dropped without an answer"));
}

void BridgeResponder::ok(std::string value_json) {
    if (!claim()) return;
    json value = json::parse(platform::utf8_lossy(value_json), nullptr, false);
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
    json payload = json::parse(platform::utf8_lossy(payload_json), nullptr, false);
    if (payload.is_discarded()) return out;
    for (const auto& [listener, l] : listeners_) {
        if (l.event != event) continue;
        out.push_back(json{{"kind", "event"}, {"event", l.event}, {"listener", listener}, {"payload", payload}}.dump(
            -1, ' ', false, json::error_handler_t::replace));
    }
    return out;
}

void PageBridge::reset_page() { listeners_.clear(); }

}  // namespace qv::webview
