// Fuzz entry: any bytes as one message from the page and as the answer that its command gives.
// Every invoke is settled exactly once with a well-formed settle message; nothing crashes or
// throws, whatever the nesting of the arguments or the bytes of the answer.
//
// Byte 0: bits 0-1 how the command answers (0: the answer as its JSON value, 1: the answer as its
// error text, 2: it lets the invocation go unanswered, 3: it keeps it and answers twice after the
// message was handled); bit 2 builds an invoke around the input (id 7, the command named by byte 1,
// the input nested in its arguments, bits 3-7 adding that many times 4096 levels of nesting) instead
// of taking the input as the whole message. The rest: the message (or the nested part) up to the
// first NUL byte, then the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "fuzzing/check.hpp"
#include "platform/webview/bridge.hpp"

namespace qv::fuzzing {

namespace {

using nlohmann::json;

constexpr std::int64_t kBuiltId = 7;
constexpr std::size_t kNestingStep = 4096;
constexpr const char* kEvent = "silo-image-progress";
const char* const kCommands[] = {"echo",      "event|emit", "event|listen", "event|unlisten",
                                 "app|name",  "no|such",    "window|title", "unknown_command"};

const webview::AppContext& context() {
    static const webview::AppContext ctx = [] {
        webview::AppContext c;
        c.config.identifier = "com.torvelin42.quarnvale";
        c.package.name = "Quarnvale Desktop";
        c.package.version = *webview::parse_semver("0.1.0");
        c.permissions = app::builtin_permission_tables();
        return c;
    }();
    return ctx;
}

// A message as the page's JSON.parse reads it. nlohmann refuses a number beyond the range of a
// double, which the page reads as an infinity; such a text is read again with each well-formed
// number outside the strings written as 0.
json parse_as_page(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::out_of_range& e) {
        if (e.id != 406) return json(json::value_t::discarded);
    } catch (const json::exception&) {
        return json(json::value_t::discarded);
    }
    static const std::regex number(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    std::string tamed;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t end = text.find_first_not_of("+-.eE0123456789", i);
            const std::string token = text.substr(i, end - i);
            tamed += std::regex_match(token, number) ? "0" : token;
            i += token.size() - 1;
            continue;
        }
        tamed += c;
    }
    return json::parse(tamed, nullptr, false);
}

// Every settle is one well-formed settle message; answers the ids settled.
struct Settles {
    std::vector<std::int64_t> ids;
    webview::SettleFn fn() {
        return [this](std::string text) {
            const json m = parse_as_page(text);
            check(m.is_object() && m.value("kind", "") == "settle", "a settle is a JSON object of kind settle");
            check(m.contains("id") && m["id"].is_number_integer(), "a settle names its invoke");
            check(m.contains("ok") && m["ok"].is_boolean(), "a settle says whether it is an answer");
            check(m.contains(m["ok"].get<bool>() ? "value" : "error"), "a settle carries its value or error");
            ids.push_back(m["id"].get<std::int64_t>());
        };
    }
};

// The application's emissions go back through the bridge to the page's listeners, as in the shell.
struct LoopbackApp : commands::AppHandle {
    webview::PageBridge* bridge = nullptr;
    void emit(const std::string& event, const std::string& payload_json) override {
        for (const std::string& m : bridge->event_messages(event, payload_json)) {
            const json e = parse_as_page(m);
            check(e.is_object() && e.value("kind", "") == "event", "an event message is a JSON object of kind event");
        }
    }
};

std::string built_message(std::uint8_t control, std::uint8_t command, std::string_view nested) {
    // Without closing brackets the input cannot end the arguments early and add members of its own.
    std::string inner;
    for (char c : nested)
        if (c != ']' && c != '}') inner += c;
    const std::size_t depth = (control >> 3) * kNestingStep;
    std::string m = R"({"kind":"invoke","id":)" + std::to_string(kBuiltId) + R"(,"cmd":")" +
                    kCommands[command % std::size(kCommands)] + R"(","args":{"event":")" + kEvent +
                    R"(","handler":1,"eventId":1,"payload":)";
    m.append(depth, '[');
    m += inner;
    m.append(depth, ']');
    m += "}}";
    return m;
}

// The invoke id a whole, parsed message carries, if it is an invoke.
std::optional<std::int64_t> invoke_id(std::string_view message) {
    const json m = parse_as_page(std::string(message));
    if (!m.is_object() || !m.contains("kind") || m["kind"] != "invoke" || !m.contains("id")) return std::nullopt;
    const json& id = m["id"];
    if (!id.is_number_integer() || id.get<std::int64_t>() <= 0) return std::nullopt;
    return id.get<std::int64_t>();
}

}  // namespace

int page_message(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t control = data[0];
    const bool built = control & 4;
    const std::string_view rest(reinterpret_cast<const char*>(data + (built ? 2 : 1)), size - (built ? 2 : 1));
    const std::size_t cut = rest.find('\0');
    const std::string_view part = rest.substr(0, cut);
    const std::string answer(cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1));

    const std::string message = built ? built_message(control, data[1], part) : std::string(part);
    std::vector<std::shared_ptr<commands::Responder>> kept;
    auto app = std::make_shared<LoopbackApp>();
    webview::PageBridge bridge(
        context(), "main",
        [&](commands::Invocation inv) {
            switch (control & 3) {
                case 0: inv.responder->ok(answer); break;
                case 1: inv.responder->err(answer); break;
                case 2: break;
                case 3: kept.push_back(inv.responder); break;
            }
        },
        app, [](const std::string& cmd) -> std::optional<json> {
            if (cmd == "window|title") return json("Quarnvale Desktop");
            return std::nullopt;
        });
    app->bridge = &bridge;
    Settles listening;
    bridge.handle(R"({"kind":"invoke","id":1,"cmd":"event|listen","args":{"event":"silo-image-progress","handler":1}})",
                  listening.fn());

    Settles settles;
    bridge.handle(message, settles.fn());
    for (auto& r : kept) {
        r->ok(answer);
        r->err(answer);
    }
    kept.clear();

    check(settles.ids.size() <= 1, "a message is settled at most once");
    const std::optional<std::int64_t> id = built ? std::optional<std::int64_t>(kBuiltId) : invoke_id(message);
    if (id) check(settles.ids.size() == 1 && settles.ids.front() == *id, "every invoke is settled, with its id");

    // The answer as an event payload reaches the listener as a well-formed event, or not at all.
    app->emit(kEvent, answer);
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::page_message)
