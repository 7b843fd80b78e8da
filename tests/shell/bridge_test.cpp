/*
 * JSON messages are fed to a PageBridge as a page would send them, and the JSON it settles with is
 * compared with what the page should receive. The fixture supplies the application's handler,
 * which picks its behaviour by command name: answer at once, answer from a thread, keep the
 * responder or let it go. Built-in commands are answered without that handler, and page emits end
 * in RecordingApp. Answers are collected in Settles under a lock because some arrive from worker
 * threads, so a test joins its workers before it reads the list directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "app/context.hpp"
#include "fixture.hpp"
#include "platform/webview/bridge.hpp"

namespace qv::webview {
namespace {

using nlohmann::json;

// Keeps emitted events in call order as name and JSON text. The lock covers writers only; the
// tests read the list directly once the bridge call has returned.
struct RecordingApp : commands::AppHandle {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> emitted;
    void emit(const std::string& event, const std::string& payload) override {
        std::lock_guard lock(m);
        emitted.emplace_back(event, payload);
    }
};

struct Settles {
    std::mutex m;
    std::vector<json> all;
    // The returned function holds a pointer to this object, so the object must outlive any
    // responder that can still settle through it. Parsing here also means that a settlement which
    // is not valid JSON throws instead of being recorded.
    SettleFn fn() {
        return [this](std::string text) {
            std::lock_guard lock(m);
            all.push_back(json::parse(text));
        };
    }
    std::size_t size() {
        std::lock_guard lock(m);
        return all.size();
    }
};

class BridgeTest : public ::testing::Test {
protected:
    // The bridge is built from context and app, so both are declared before it. The handler lambda
    // uses seen, kept and workers, which are constructed after the bridge, so it may run only once
    // the fixture is complete.
    BridgeTest()
        : context(app::build_app_context(shell_fixture::web_asset_table(), shell_fixture::default_window_icon())),
          app(std::make_shared<RecordingApp>()),
          bridge(context, "main", [this](commands::Invocation inv) { handle(std::move(inv)); }, app,
                 [](const std::string& cmd) -> std::optional<std::string> {
                     // The answer is JSON text, hence the inner quotes. Returning nullopt leaves
                     // the command to the bridge, which still answers app|version and app|name by
                     // itself.
                     if (cmd == "window|title") return "\"Quarnvale Desktop\"";
                     return std::nullopt;
                 }) {}

    void handle(commands::Invocation inv) {
        // Recorded before any answer, so a test can prove from seen that a refused message never
        // got this far.
        seen.push_back(inv.name + " " + inv.args_json);
        if (inv.name == "echo") inv.responder->ok(inv.args_json);
        if (inv.name == "fail") inv.responder->err("workspace bridge is unavailable");
        // The second answer must have no effect, because the first one has already settled the
        // call.
        if (inv.name == "twice") {
            inv.responder->ok("1");
            inv.responder->err("late");
        }
        if (inv.name == "bad_json") inv.responder->ok("{nope");
        if (inv.name == "later") kept.push_back(inv.responder);
        if (inv.name == "bad_utf8_error") inv.responder->err("bridge said \xFF\xFEno");
        if (inv.name == "bad_utf8_value") inv.responder->ok("{\"name\":\"caf\xC3\"}");
        if (inv.name == "worker_bad_utf8_error") {
            // The thread takes its own shared pointer, which keeps the responder alive after this
            // function returns. Otherwise it would be released unanswered.
            workers.emplace_back([r = inv.responder] { r->err("bridge said \xFF\xFEno"); });
        }
        if (inv.name == "worker") {
            // The worker answers only once the test has seen that invoke returned unanswered.
            workers.emplace_back([r = inv.responder, go = release_workers] {
                go.wait();
                r->ok("\"from a worker\"");
            });
        }
        // Any other name: the invocation is let go unanswered, as for an unknown command.
    }

    // Returns the settlement that arrived during the call, or JSON null if none did. The list is
    // read without its lock, so no worker may be free to settle at that moment; the "worker"
    // command meets this by waiting at the gate.
    json invoke(std::int64_t id, const std::string& cmd, const json& args = json::object()) {
        const std::size_t before = settles.size();
        bridge.handle(json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump(), settles.fn());
        if (settles.size() == before) return nullptr;
        return settles.all.back();
    }

    ~BridgeTest() override {
        // The gate has to open before the joins. If a test stopped early with a worker still
        // waiting, join would otherwise block forever.
        open_gate();
        for (auto& t : workers) t.join();
    }

    void open_gate() {
        // Setting a promise twice throws, and both a test and the destructor may call this, so the
        // flag lets only the first call through.
        if (!gate_open) gate.set_value();
        gate_open = true;
    }

    AppContext context;
    std::shared_ptr<RecordingApp> app;
    PageBridge bridge;
    Settles settles;
    std::vector<std::string> seen;
    // Declared after settles and therefore destroyed before it: a responder still held here at the
    // end settles into an object that still exists.
    std::vector<std::shared_ptr<commands::Responder>> kept;
    std::promise<void> gate;
    bool gate_open = false;
    // A promise hands out its future only once. Sharing it gives the workers copies to wait on,
    // and gate must be declared first because this initializer uses it.
    std::shared_future<void> release_workers = gate.get_future().share();
    std::vector<std::thread> workers;
};

// Command names are matched exactly: a trailing space or a capital letter makes a different,
// unknown command. The double space in the expected error is that trailing space followed by the
// separator. The handler lets such calls go unanswered, and the bridge reports them as not found.
TEST_F(BridgeTest, ApplicationCommandsSettleOnceWithTheirAnswer) {
    struct Case {
        const char* cmd;
        json expected;
    } cases[] = {
        {"echo", json{{"kind", "settle"}, {"id", 1}, {"ok", true}, {"value", {{"a", 1}}}}},
        {"fail", json{{"kind", "settle"}, {"id", 1}, {"ok", false}, {"error", "workspace bridge is unavailable"}}},
        {"twice", json{{"kind", "settle"}, {"id", 1}, {"ok", true}, {"value", 1}}},
        {"bad_json", json{{"kind", "settle"}, {"id", 1}, {"ok", false}, {"error", "the command answered with malformed JSON"}}},
        {"list_silos ", json{{"kind", "settle"}, {"id", 1}, {"ok", false}, {"error", "Command list_silos  not found"}}},
        {"List_silos", json{{"kind", "settle"}, {"id", 1}, {"ok", false}, {"error", "Command List_silos not found"}}},
    };
    for (const auto& c : cases) {
        const std::size_t before = settles.size();
        EXPECT_EQ(invoke(1, c.cmd, {{"a", 1}}), c.expected) << c.cmd;
        // invoke shows only the last settlement, so an extra one would show up in this count.
        EXPECT_EQ(settles.size(), before + 1) << c.cmd << " settled more than once";
    }
}

// Covers three ways a call can end after invoke has returned: an answer on the same thread, a
// release without an answer, and an answer from another thread.
TEST_F(BridgeTest, LaterAnswersAndDroppedResponders) {
    EXPECT_EQ(invoke(5, "later"), nullptr);  // kept by the handler: no answer yet
    kept.back()->ok("\"done\"");
    ASSERT_EQ(settles.size(), 1u);
    EXPECT_EQ(settles.all.back()["value"], "done");

    EXPECT_EQ(invoke(6, "later"), nullptr);
    // The first responder is released here too, but it has already answered, so the count rises by
    // one only. The error differs from "not found" because the handler had returned while the
    // responder was still held.
    kept.clear();  // released unanswered after the handler returned
    ASSERT_EQ(settles.size(), 2u);
    EXPECT_EQ(settles.all.back(),
              (json{{"kind", "settle"}, {"id", 6}, {"ok", false}, {"error", "the command was dropped without an answer"}}));

    EXPECT_EQ(invoke(7, "worker"), nullptr);
    // Opening the gate, joining and then reading is the required order: the join makes the
    // worker's settlement visible and complete.
    open_gate();
    for (auto& t : workers) t.join();
    // Joined threads are removed because the fixture's destructor joins whatever is left, and
    // joining a thread twice throws.
    workers.clear();
    ASSERT_EQ(settles.size(), 3u);
    EXPECT_EQ(settles.all.back()["id"], 7);
    EXPECT_EQ(settles.all.back()["value"], "from a worker");
}

// The bytes FF and FE can never occur in UTF-8, so they become one replacement character each. C3
// starts a two-byte sequence that the closing quote cuts short, which gives one more. By default
// the JSON library throws when it writes invalid UTF-8, and an exception leaving a worker thread
// would end the process.
TEST_F(BridgeTest, InvalidUtf8InAnswersBecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* cmd;  // answered in place (the GUI thread) or from a worker thread
        json expected;
    } cases[] = {
        {"bad_utf8_error", json{{"kind", "settle"}, {"id", 3}, {"ok", false}, {"error", "bridge said " + fffd + fffd + "no"}}},
        {"worker_bad_utf8_error",
         json{{"kind", "settle"}, {"id", 3}, {"ok", false}, {"error", "bridge said " + fffd + fffd + "no"}}},
        {"bad_utf8_value", json{{"kind", "settle"}, {"id", 3}, {"ok", true}, {"value", {{"name", "caf" + fffd}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const std::size_t before = settles.size();
        // Sent directly instead of through invoke, since a worker may settle during the call or
        // after it. The count is compared only after the join.
        bridge.handle(json{{"kind", "invoke"}, {"id", 3}, {"cmd", c.cmd}, {"args", json::object()}}.dump(), settles.fn());
        for (auto& t : workers) t.join();
        workers.clear();
        ASSERT_EQ(settles.size(), before + 1);
        EXPECT_EQ(settles.all.back(), c.expected);
    }
}

// The arguments object counts as one level. A value of 126 levels therefore makes 127 and passes,
// while 127 makes 128 and is refused.
TEST_F(BridgeTest, ArgumentsNestedTooDeeplyAreRefusedWithoutRecursion) {
    // The messages are written by hand: the page can send any depth, whatever a DOM could hold.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto message = [](std::int64_t id, const std::string& cmd, const std::string& args) {
        return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
    };
    struct Case {
        const char* cmd;
        std::size_t levels;  // of the value inside the arguments object
        bool refused;
    } cases[] = {
        {"echo", 100000, true},       {"echo", 127, true},          {"echo", 126, false},
        {"event|emit", 100000, true}, {"event|emit", 126, false},
    };
    std::int64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + std::to_string(c.levels));
        const std::string key = std::string(c.cmd) == "echo" ? "a" : "payload";
        const std::string args = R"({"event":"ping",")" + key + R"(":)" + nested(c.levels) + "}";
        // An accepted echo adds to seen and an accepted event|emit adds to emitted, so the sum of
        // both must grow by one whichever command ran. A refusal leaves both unchanged.
        const std::size_t seen_before = seen.size(), emitted_before = app->emitted.size();
        bridge.handle(message(++id, c.cmd, args), settles.fn());
        ASSERT_FALSE(settles.all.empty());
        const json& s = settles.all.back();
        // The id is new for each case, so a settlement left over from the previous case cannot
        // pass for this one.
        EXPECT_EQ(s["id"], id);
        if (c.refused) {
            EXPECT_EQ(s["error"], std::string("arguments of ") + c.cmd + " nest more than 127 levels deep");
            EXPECT_EQ(seen.size(), seen_before);
            EXPECT_EQ(app->emitted.size(), emitted_before);
        } else {
            EXPECT_EQ(s["ok"], true);
            EXPECT_EQ(seen.size() + app->emitted.size(), seen_before + emitted_before + 1);
        }
    }
    // A deep payload that reaches the event path some other way is not delivered either.
    ASSERT_EQ(invoke(40, "event|listen", {{"event", "ping"}, {"handler", 1}})["ok"], true);
    // This relies on the listener registered just above; with no listener the result would be
    // empty for any payload. The 126-level payload on the next line shows that the listener is in
    // place.
    EXPECT_TRUE(bridge.event_messages("ping", nested(100000)).empty());
    EXPECT_EQ(bridge.event_messages("ping", nested(126)).size(), 1u);
}

// Without a positive integer id there is no call to settle, so such messages are dropped silently,
// as is a wrong kind.
TEST_F(BridgeTest, MalformedMessages) {
    const char* ignored[] = {
        "not json", "[]", R"({"kind":"invoke","cmd":"echo","args":{}})", R"({"kind":"invoke","id":0,"cmd":"echo","args":{}})",
        R"({"kind":"invoke","id":-3,"cmd":"echo","args":{}})", R"({"kind":"invoke","id":"1","cmd":"echo","args":{}})",
        R"({"kind":"settle","id":1,"cmd":"echo","args":{}})",
    };
    for (const char* text : ignored) bridge.handle(text, settles.fn());
    EXPECT_EQ(settles.size(), 0u);
    EXPECT_TRUE(seen.empty());

    // Here the id is usable, so the page gets an error for arguments that are an array or missing,
    // and for a missing command.
    bridge.handle(R"({"kind":"invoke","id":2,"cmd":"echo","args":[1]})", settles.fn());
    bridge.handle(R"({"kind":"invoke","id":3,"cmd":"echo"})", settles.fn());
    bridge.handle(R"({"kind":"invoke","id":4,"args":{}})", settles.fn());
    ASSERT_EQ(settles.size(), 3u);
    for (const auto& s : settles.all) EXPECT_EQ(s["ok"], false);
    EXPECT_TRUE(seen.empty());
}

// What counts is the top-level kind and id read before the break, and a later duplicate replaces
// an earlier one. With id 26 and then 27 ahead of the lone surrogate, the error goes to 27. If the
// kind has become "event" by then, or the id only follows the break, nothing is settled.
TEST_F(BridgeTest, AMessageThatBreaksAfterItsIdIsAnsweredWithAnError) {
    struct Case {
        const char* name;
        std::string text;
        // Holds the id that must receive the error, or nullopt when the message must be ignored.
        std::optional<std::int64_t> settled;
    };
    const Case cases[] = {
        {"lone surrogate escape", R"({"kind":"invoke","id":21,"cmd":"echo","args":{"t":"\ud800"}})", 21},
        {"lone trailing surrogate", R"({"kind":"invoke","id":22,"cmd":"echo","args":{"t":"\udc00x"}})", 22},
        {"cut off in the arguments", R"({"kind":"invoke","id":23,"cmd":"echo","args":{"a":)", 23},
        {"bytes after the message", R"({"kind":"invoke","id":24,"cmd":"echo","args":{}} x)", 24},
        {"a text that is not UTF-8", "{\"kind\":\"invoke\",\"id\":25,\"cmd\":\"echo\",\"args\":{\"t\":\"\xff\"}}", 25},
        {"id given twice", R"({"kind":"invoke","id":26,"id":27,"args":{"t":"\ud800"}})", 27},
        {"breaks before its id", R"({"kind":"invoke","args":{"t":"\ud800"},"id":28})", std::nullopt},
        {"kind replaced before the break", R"({"kind":"invoke","id":29,"kind":"event","args":{"t":"\ud800"}})",
         std::nullopt},
        {"id not positive", R"({"kind":"invoke","id":0,"args":{"t":"\ud800"}})", std::nullopt},
        {"id not an integer", R"({"kind":"invoke","id":30.5,"args":{"t":"\ud800"}})", std::nullopt},
        {"not an object", R"([{"kind":"invoke","id":31,"t":"\ud800"}])", std::nullopt},
        {"kind and id only inside", R"({"args":{"kind":"invoke","id":32,"t":"\ud800"}})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh collector for each case lets the counts start at zero.
        Settles got;
        bridge.handle(c.text, got.fn());
        if (!c.settled) {
            EXPECT_EQ(got.size(), 0u);
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.all[0]["id"], *c.settled);
        EXPECT_EQ(got.all[0]["ok"], false);
        EXPECT_EQ(got.all[0]["error"], "invoke message is not valid JSON");
    }
    EXPECT_TRUE(seen.empty());
}

// A built-in has three outcomes: it runs when granted to "main", is reported as not allowed when
// it exists without a grant, and is not found when no such command exists. A granted command can
// still fail on its arguments, as event|listen does without a handler id.
TEST_F(BridgeTest, BuiltinsAreCheckedAgainstTheGrantedSet) {
    struct Case {
        const char* cmd;
        json args;
        bool ok;
        json value_or_error;
    } cases[] = {
        {"window|title", json::object(), true, "Quarnvale Desktop"},
        {"app|version", json::object(), true, "1.3.5"},
        {"app|name", json::object(), true, "Quarnvale Desktop"},
        {"window|set_title", {{"value", "x"}}, false, "built-in command window|set_title is not allowed for the window \"main\""},
        {"window|close", json::object(), false, "built-in command window|close is not allowed for the window \"main\""},
        {"app|hide", json::object(), false, "built-in command app|hide is not allowed for the window \"main\""},
        {"webview|create_webview", json::object(), false,
         "built-in command webview|create_webview is not allowed for the window \"main\""},
        {"window|nope", json::object(), false, "Command window|nope not found"},
        {"shell|open", json::object(), false, "Command shell|open not found"},
        {"event|listen", {{"event", "silo-image-progress"}}, false, "event|listen needs an event name and a handler id"},
    };
    for (const auto& c : cases) {
        json s = invoke(9, c.cmd, c.args);
        // A null from invoke would mean that the bridge did not settle at all.
        ASSERT_TRUE(s.is_object()) << c.cmd;
        EXPECT_EQ(s["ok"], c.ok) << c.cmd;
        EXPECT_EQ(c.ok ? s["value"] : s["error"], c.value_or_error) << c.cmd;
    }
    EXPECT_TRUE(seen.empty()) << "built-ins never reach the application's handler";
}

TEST_F(BridgeTest, EventListenersReceiveEmissionsUntilUnlistenedOrReset) {
    json first = invoke(1, "event|listen", {{"event", "silo-image-progress"}, {"handler", 11}});
    json second = invoke(2, "event|listen", {{"event", "silo-image-progress"}, {"handler", 12}});
    invoke(3, "event|listen", {{"event", "other"}, {"handler", 13}});
    ASSERT_TRUE(first["value"].is_number_integer());
    const auto l1 = first["value"].get<std::int64_t>();
    const auto l2 = second["value"].get<std::int64_t>();
    EXPECT_NE(l1, l2);

    // There is one message per listener of the named event, so the listener on "other" gets none.
    // Each carries the number that event|listen returned, which is how the page tells its
    // listeners apart.
    auto msgs = bridge.event_messages("silo-image-progress", R"({"name":"pi","done":false})");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(json::parse(msgs[0]), (json{{"kind", "event"}, {"event", "silo-image-progress"}, {"listener", l1},
                                          {"payload", {{"name", "pi"}, {"done", false}}}}));
    // The payload must itself be valid JSON text; otherwise no listener gets a message.
    EXPECT_TRUE(bridge.event_messages("silo-image-progress", "{broken").empty());

    // Unlisten with the wrong event name changes nothing.
    EXPECT_EQ(invoke(4, "event|unlisten", {{"event", "other"}, {"eventId", l1}})["value"], nullptr);
    EXPECT_EQ(bridge.event_messages("silo-image-progress", "1").size(), 2u);
    EXPECT_EQ(invoke(5, "event|unlisten", {{"event", "silo-image-progress"}, {"eventId", l1}})["ok"], true);
    msgs = bridge.event_messages("silo-image-progress", "1");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(json::parse(msgs[0])["listener"], l2);

    bridge.reset_page();
    EXPECT_TRUE(bridge.event_messages("silo-image-progress", "1").empty());
    // The listener on "other" was never removed by name, so a count of zero shows that the reset
    // clears all events, not just the one tested above.
    EXPECT_EQ(bridge.listener_count(), 0u);
}

TEST_F(BridgeTest, PageEmitsGoThroughTheAppHandle) {
    EXPECT_EQ(invoke(1, "event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}})["ok"], true);
    ASSERT_EQ(app->emitted.size(), 1u);
    EXPECT_EQ(app->emitted[0].first, "ping");
    // The payload arrives as JSON text, so it is parsed before comparing and its spacing does not
    // matter.
    EXPECT_EQ(json::parse(app->emitted[0].second), (json{{"n", 1}}));
}

}  // namespace
}  // namespace qv::webview
