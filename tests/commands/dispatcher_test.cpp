/*
 * Follows a command from its name and JSON arguments to the answer: lookup in the catalogue,
 * decoding, the choice between the caller's thread and the pool, the body, and the settlement on
 * the responder. In most tests recording bodies take the place of the product's, so that a test
 * can script an answer and read back the decoded arguments, the thread and the app handle. The
 * pairing test instead runs the product's bodies against a gateway that holds its connections.
 * Checks on calls rely on waiting for the answer first, because an asynchronous body may otherwise
 * not have run yet.
 */
#include "commands/dispatcher.hpp"
#include "commands/headless.hpp"
#include "recording_bodies.hpp"

#include "adapter/remote/store.hpp"
#include "eventually.hpp"
#include "fake_wsl_env.hpp"
#include "paired_gateway.hpp"
#include "tcp_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

namespace qv::commands {
namespace {

using testing::RecordingBodies;

class DispatcherTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingBodies> bodies = std::make_shared<RecordingBodies>();
    // Two run-time workers and the pool's default limits.
    std::shared_ptr<AsyncRuntime> runtime = std::make_shared<AsyncRuntime>(AsyncRuntime::Options{2, {}});
    InvokeHandler handler = make_invoke_dispatcher(bodies, runtime);
    std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();

    // Blocks until the command has settled, so a body's call is already recorded when this
    // returns, even if it ran on the pool. A command that never answers gives a failed settlement
    // with a text of its own.
    Settlement invoke(const std::string& name, const std::string& args = "{}") {
        auto responder = std::make_shared<HeadlessResponder>();
        handler(Invocation{name, args, responder, app});
        auto s = responder->wait_for(peers::kHangBound);
        if (!s) return Settlement{false, "<no answer>"};
        return *s;
    }
};

// Compared as a set below, so the order here is free.
const std::vector<std::string> kSync = {"save_operator_token", "silo_images_download", "silo_images_download_latest",
                                        "list_runtimes",       "remove_remote_runtime", "set_active_runtime"};

TEST_F(DispatcherTest, CatalogueHasThirtyEightNamesSixOfThemSync) {
    const auto& cat = command_catalogue();
    ASSERT_EQ(cat.size(), 38u);
    std::set<std::string> names, sync;
    for (const auto& c : cat) {
        names.insert(std::string(c.name));
        if (c.kind == CommandKind::Sync) sync.insert(std::string(c.name));
    }
    // The set drops duplicates, so 38 entries from a list of 38 prove the names distinct.
    EXPECT_EQ(names.size(), 38u);
    EXPECT_EQ(sync, std::set<std::string>(kSync.begin(), kSync.end()));
}

// Arguments that satisfy every command, so each name reaches its body.
const char* kFullArgs =
    R"({"id":"s1","egressPolicy":"deny","imageId":"pi","variables":{},"secrets":{},"allowedDestinations":[],)"
    R"("requestId":"r1","durationSeconds":0,"name":"N","value":"v","token":"t","target":"local",)"
    R"("address":"a","fingerprint":"f","code":"c","names":[]})";

// One argument object serves all commands, because members that a command does not ask for are
// ignored.
TEST_F(DispatcherTest, EveryNameIsHandledAndReachesItsBody) {
    for (const auto& c : command_catalogue()) {
        const std::string name(c.name);
        auto s = invoke(name, kFullArgs);
        EXPECT_TRUE(s.ok) << name << ": " << s.text;
    }
    // One recorded call for each of the 38 names: none was answered without its body, and none ran
    // twice.
    EXPECT_EQ(bodies->calls().size(), 38u);
}

TEST_F(DispatcherTest, UnknownAndReCasedNamesAreNotFound) {
    // Each name is close to a real one or has a form that is not in the catalogue. They fix that
    // the lookup is exact: no change of case, no trimming, no match on a prefix.
    for (const std::string name : {"List_silos", "LIST_SILOS", "list_silos ", " list_silos", "list_silo", "list_silos_all",
                                   "event|listen", "", "plugin:list_silos"}) {
        auto s = invoke(name);
        EXPECT_FALSE(s.ok) << name;
        EXPECT_EQ(s.text, "Command " + name + " not found");
        // Called directly, the dispatcher function reports an unknown name through its false
        // result.
        EXPECT_FALSE(invoke_dispatcher(Invocation{name, "{}", std::make_shared<HeadlessResponder>(), app}, bodies, runtime));
    }
    // No near miss was taken for the real command.
    EXPECT_TRUE(bodies->calls().empty());
}

// The error is the complete answer text; argument and command names are part of it.
struct DecodeCase {
    const char* command;
    const char* args;
    const char* error;
};

TEST_F(DispatcherTest, DecodeFailuresAnswerTheExactText) {
    // Arguments are decoded in the command's own order and the first failure is the answer:
    // {"fingerprint":5,"code":"c"} reports the missing address, not the wrong fingerprint. Text
    // that is not an object, or not JSON at all, counts as having no members, so the first key is
    // missing. A number outside u32, such as -1 or 4294967296 (2^32), is an invalid value, while
    // 30.0 is an invalid type although it is whole. Within a list the first bad element decides:
    // ["pi",3,null] reports the 3.
    const DecodeCase cases[] = {
        {"start_silo", "{}", "invalid args `id` for command `start_silo`: command start_silo missing required key id"},
        {"pair_test", "{}", "invalid args `id` for command `pair_test`: command pair_test missing required key id"},
        {"start_silo", "[]", "invalid args `id` for command `start_silo`: command start_silo missing required key id"},
        {"start_silo", "not json", "invalid args `id` for command `start_silo`: command start_silo missing required key id"},
        {"start_silo", R"({"ID":"a"})", "invalid args `id` for command `start_silo`: command start_silo missing required key id"},
        {"set_active_runtime", R"({"target":null})",
         "invalid args `target` for command `set_active_runtime`: invalid type: null, expected a string"},
        {"stop_silo", R"({"id":true})", "invalid args `id` for command `stop_silo`: invalid type: boolean `true`, expected a string"},
        {"stop_silo", R"({"id":7})", "invalid args `id` for command `stop_silo`: invalid type: integer `7`, expected a string"},
        {"stop_silo", R"({"id":-1})", "invalid args `id` for command `stop_silo`: invalid type: integer `-1`, expected a string"},
        {"stop_silo", R"({"id":1.5})", "invalid args `id` for command `stop_silo`: invalid type: floating point `1.5`, expected a string"},
        {"stop_silo", R"({"id":["a"]})", "invalid args `id` for command `stop_silo`: invalid type: sequence, expected a string"},
        {"stop_silo", R"({"id":{}})", "invalid args `id` for command `stop_silo`: invalid type: map, expected a string"},
        {"add_remote_runtime", R"({"fingerprint":5,"code":"c"})",
         "invalid args `address` for command `add_remote_runtime`: command add_remote_runtime missing required key address"},
        {"add_remote_runtime", R"({"address":"a","fingerprint":5})",
         "invalid args `fingerprint` for command `add_remote_runtime`: invalid type: integer `5`, expected a string"},
        {"approve_request", R"({"requestId":"r","durationSeconds":-1})",
         "invalid args `durationSeconds` for command `approve_request`: invalid value: integer `-1`, expected u32"},
        {"approve_request", R"({"requestId":"r","durationSeconds":4294967296})",
         "invalid args `durationSeconds` for command `approve_request`: invalid value: integer `4294967296`, expected u32"},
        {"approve_request", R"({"requestId":"r","durationSeconds":1.5})",
         "invalid args `durationSeconds` for command `approve_request`: invalid type: floating point `1.5`, expected u32"},
        {"approve_request", R"({"requestId":"r","durationSeconds":30.0})",
         "invalid args `durationSeconds` for command `approve_request`: invalid type: floating point `30.0`, expected u32"},
        {"approve_request", R"({"requestId":"r","durationSeconds":"30"})",
         "invalid args `durationSeconds` for command `approve_request`: invalid type: string \"30\", expected u32"},
        {"approve_request", R"({"requestId":"r","durationSeconds":null})",
         "invalid args `durationSeconds` for command `approve_request`: invalid type: null, expected u32"},
        {"approve_request", R"({"durationSeconds":0})",
         "invalid args `requestId` for command `approve_request`: command approve_request missing required key requestId"},
        {"silo_images_download", R"({"names":"pi"})",
         "invalid args `names` for command `silo_images_download`: invalid type: string \"pi\", expected a sequence"},
        {"silo_images_download", R"({"names":["pi",3,null]})",
         "invalid args `names` for command `silo_images_download`: invalid type: integer `3`, expected a string"},
        {"silo_images_download", R"({"names":"a\"b\\c\nd"})",
         "invalid args `names` for command `silo_images_download`: invalid type: string \"a\\\"b\\\\c\\nd\", expected a sequence"},
        {"create_silo", R"({"id":"s","egressPolicy":"deny","imageId":"pi","variables":[],"secrets":{},"allowedDestinations":[]})",
         "invalid args `variables` for command `create_silo`: invalid type: sequence, expected a map"},
        // The map's members are examined in ascending name order: B comes before Z whatever the order sent.
        {"create_silo",
         R"({"id":"s","egressPolicy":"deny","imageId":"pi","variables":{"Z":1,"B":false,"A":"ok"},"secrets":{},"allowedDestinations":[]})",
         "invalid args `variables` for command `create_silo`: invalid type: boolean `false`, expected a string"},
        {"create_silo", R"({"id":"s","egressPolicy":"deny","imageId":"pi","variables":{},"secrets":{"K":null},"allowedDestinations":[]})",
         "invalid args `secrets` for command `create_silo`: invalid type: null, expected a string"},
        {"create_silo", R"({"id":"","egressPolicy":"deny","imageId":"pi","variables":{},"secrets":{}})",
         "invalid args `allowedDestinations` for command `create_silo`: command create_silo missing required key allowedDestinations"},
        {"create_silo", R"({"id":"s","egressPolicy":1,"imageId":2})",
         "invalid args `egressPolicy` for command `create_silo`: invalid type: integer `1`, expected a string"},
        {"save_operator_token", R"({"token":["x"]})",
         "invalid args `token` for command `save_operator_token`: invalid type: sequence, expected a string"},
        {"replace_silo_secret", R"({"id":"s","name":"N"})",
         "invalid args `value` for command `replace_silo_secret`: command replace_silo_secret missing required key value"},
    };
    for (const auto& c : cases) {
        auto s = invoke(c.command, c.args);
        EXPECT_FALSE(s.ok) << c.command << " " << c.args;
        EXPECT_EQ(s.text, c.error) << c.command << " " << c.args;
    }
    // Decoding finishes before a body starts, so a half-decoded command has no effect.
    EXPECT_TRUE(bodies->calls().empty()) << "a body ran despite a decode failure";
}

TEST_F(DispatcherTest, DeeplyNestedArgumentsFailToDecodeOnEitherThread) {
    // The brackets balance, so this is valid JSON nested 100000 deep. Code that recursed once for
    // each level could run out of stack; the answer must be the ordinary type error instead.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string command, key;
    } cases[] = {{"save_operator_token", "token"}, {"start_silo", "id"}};  // in place, then on the pool
    for (const auto& c : cases) {
        // Builds an object whose only member is the nested array, for example {"token":[[[...]]]}.
        auto s = invoke(c.command, "{\"" + c.key + "\":" + deep + "}");
        EXPECT_EQ(s.text, "invalid args `" + c.key + "` for command `" + c.command +
                              "`: invalid type: sequence, expected a string");
    }
    EXPECT_TRUE(bodies->calls().empty());
}

// The body's name stands apart from the command's, since several commands may share a body:
// approve_request and approve_request_permanent both reach decide_request.
struct DecodedCase {
    const char* command;
    const char* args;
    const char* body;
    const char* decoded;
};

TEST_F(DispatcherTest, DecodedArgumentsReachTheBodyAndExtraMembersAreIgnored) {
    // A duration of 0 means once and any other number is passed on as a limit, while the permanent
    // approval ignores durationSeconds. Maps arrive sorted by name, so B, A is recorded as A, B;
    // lists keep the order sent. A command without arguments accepts even null as its argument
    // text.
    const DecodedCase cases[] = {
        {"approve_request", R"({"requestId":"r1","durationSeconds":0})", "decide_request", "'r1' allow_once"},
        {"approve_request", R"({"requestId":"r1","durationSeconds":600})", "decide_request", "'r1' allow_for 600"},
        // Range checks belong to the body; the command passes 601 on unchanged.
        {"approve_request", R"({"requestId":"r1","durationSeconds":601})", "decide_request", "'r1' allow_for 601"},
        {"approve_request", R"({"requestId":"r1","durationSeconds":4294967295})", "decide_request", "'r1' allow_for 4294967295"},
        {"approve_request_permanent", R"({"requestId":"r2","durationSeconds":30})", "decide_request", "'r2' allow_permanent"},
        {"deny_request", R"({"requestId":"r3"})", "deny_request", "'r3'"},
        {"remove_remote_runtime", R"({"id":"rt-1","other":[1,2]})", "remove_remote_runtime", "'rt-1'"},
        {"create_silo",
         R"({"id":"","egressPolicy":"allow","imageId":"pi","variables":{"B":"2","A":"1"},"secrets":{"S":""},"allowedDestinations":["x.org","y.org"]})",
         "create_silo", "'' 'allow' 'pi' {A='1',B='2'} {S=''} ['x.org','y.org']"},
        {"silo_images_download", R"({"names":[],"app":5})", "silo_images_download", "[]"},
        {"silo_images_download_latest", "{}", "silo_images_download_latest", ""},
        {"silo_images_download_latest", R"({"app":"x","names":7})", "silo_images_download_latest", ""},
        {"replace_silo_secret", R"({"value":"v","name":"N","id":"s"})", "replace_silo_secret", "'s' 'N' 'v'"},
        {"add_remote_runtime", R"({"address":"h:1","fingerprint":"ab","code":"c"})", "add_remote_runtime", "'h:1' 'ab' 'c'"},
        {"list_silos", "null", "list_silos", ""},
    };
    for (const auto& c : cases) {
        // The count is taken before each call, so the check below shows that this command added
        // exactly one.
        auto before = bodies->calls().size();
        auto s = invoke(c.command, c.args);
        EXPECT_TRUE(s.ok) << c.command << " " << c.args << ": " << s.text;
        auto calls = bodies->calls();
        ASSERT_EQ(calls.size(), before + 1) << c.command;
        // The last entry belongs to this command, because invoke returned only after its answer.
        EXPECT_EQ(calls.back().name, c.body);
        EXPECT_EQ(calls.back().args, c.decoded) << c.command << " " << c.args;
    }
}

// Both argument objects carry a member called "app". It must not stand in for the handle, so each
// recorded handle is compared with the fixture's own object.
TEST_F(DispatcherTest, ImageCommandsGetTheInvocationsOwnHandle) {
    invoke("silo_images_download", R"({"names":["pi"],"app":5})");
    invoke("silo_images_download_latest", R"({"app":{"emit":1}})");
    auto calls = bodies->calls();
    // Stops the test before the indexing below could read past the end.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].app, app);
    EXPECT_EQ(calls[1].app, app);
}

// Covers each form an answer can take. Prepared JSON goes out as it is, null becomes the text
// null, a string gains JSON quotes, and an error is plain text without quotes, with its non-ASCII
// characters untouched.
TEST_F(DispatcherTest, AnswersPassThroughUnchanged) {
    bodies->script("list_silos", [] { return Answer::json(R"([{"id":"a"}])"); });
    bodies->script("start_silo", [] { return Answer::error("service unavailable: workspace bridge is unavailable (is the WSL2 Quarnvale runtime running?)"); });
    bodies->script("red_team_run", [] { return Answer::null(); });
    bodies->script("list_runtimes", [] { return Answer::error("the paired-runtime store is corrupt — «x»"); });
    bodies->script("terminal_ws_url", [] { return Answer::string("ws://127.0.0.1:6113/"); });

    auto a = invoke("list_silos");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, R"([{"id":"a"}])");
    auto b = invoke("start_silo", R"({"id":"a"})");
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.text, "service unavailable: workspace bridge is unavailable (is the WSL2 Quarnvale runtime running?)");
    auto c = invoke("red_team_run");
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.text, "null");
    auto d = invoke("list_runtimes");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.text, "the paired-runtime store is corrupt — «x»");
    auto e = invoke("terminal_ws_url", R"({"id":"a"})");
    // A string answer is JSON, so the quotes are part of the text.
    EXPECT_EQ(e.text, R"("ws://127.0.0.1:6113/")");
}

TEST_F(DispatcherTest, SyncBodiesRunInPlaceAsyncBodiesOnThePool) {
    // Each call is waited for in turn, so the first record is the synchronous command and the
    // second the asynchronous one.
    invoke("list_runtimes");
    invoke("list_silos");
    auto calls = bodies->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The test's thread is the caller here, so an equal id means the body ran inside the handler
    // call.
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_NE(calls[1].thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncCommandReturnsBeforeItsBodyRuns) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    bodies->script("list_silos", [gate] {
        gate.wait();
        return Answer::null();
    });
    auto responder = std::make_shared<HeadlessResponder>();
    handler(Invocation{"list_silos", "{}", responder, app});  // must not wait for the body
    // The body is still held at the gate, so an answer at this point could not have come from it.
    EXPECT_FALSE(responder->settlement().has_value());
    release.set_value();
    auto s = responder->wait_for(peers::kHangBound);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, "null");
    // Counts what was offered, so a second answer would show even though it could not replace the
    // first.
    EXPECT_EQ(responder->answers_offered(), 1);
}

TEST_F(DispatcherTest, TheCallersThreadStaysFreeWhileAPairingWaitsForItsGateway) {
    struct Case {
        const char* command;
        const char* args;
        std::string answer;
    };
    const Case cases[] = {
        {"add_remote_runtime", R"({"address":"127.0.0.1:7443","fingerprint":"ab","code":"c"})", R"({"runtime":{}})"},
        {"pair_test", R"({"id":"0a1b2c3d4e5f"})", R"({"ok":false})"},
    };
    // The test's own thread plays the part of the window's event loop.
    const auto loop = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The body stands for a gateway that holds its answer until the test releases it; on the
        // caller's thread it answers at once instead, so that the old behaviour fails rather than hangs.
        std::promise<void> release;
        auto gate = release.get_future().share();
        // Everything is captured by value, so the body uses no local of this loop round from the
        // pool's thread.
        bodies->script(c.command, [gate, loop, answer = c.answer] {
            if (std::this_thread::get_id() == loop) return Answer::error("ran on the event loop");
            gate.wait();
            return Answer::json(answer);
        });
        auto responder = std::make_shared<HeadlessResponder>();
        handler(Invocation{c.command, c.args, responder, app});
        // Meanwhile the loop handles the next clicks: an in-place command and an asynchronous one.
        EXPECT_EQ(invoke("list_runtimes").text, R"("list_runtimes")");
        // The pairing occupies a pool thread at the gate, so this command needs another one. A
        // body without a script answers with its own name as a JSON string.
        EXPECT_EQ(invoke("list_silos").text, R"("list_silos")");
        EXPECT_FALSE(responder->settlement().has_value()) << "answered before the gateway did";
        release.set_value();
        auto s = responder->wait_for(peers::kHangBound);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->ok);
        // The held body's own answer arrives in the end, not the error it gives when it finds
        // itself on the caller's thread.
        EXPECT_EQ(s->text, c.answer);
    }
}

// The product's bodies against a gateway whose port accepts and then holds the TLS handshake until
// the test lets it go, as a port forward with a stalled backend does.
TEST(DispatcherPairing, TheWindowIsAnsweredWhileThePairingWaitsForAHeldHandshake) {
    peers::TempDir dir;
    // Points the store at a file in the temporary folder. It is declared after the folder, so it
    // is destroyed first, and it is set before any body looks for the store.
    peers::ScopedEnv store_env("QUARNVALE_REMOTE_RUNTIMES_FILE", (dir.path() / "remote-runtimes.json").string());
    // The pairing protects its new key before it sends anything; no keyring here.
    struct Protection {
        remote::KeyProtection previous;
        // Installing a protection returns the one it replaces. That is kept in `previous` and put
        // back at the end, also when an assertion leaves the test early, so later tests do not
        // inherit the pass-through functions.
        ~Protection() { remote::install_key_protection(std::move(previous)); }
    } protection{remote::install_key_protection(remote::KeyProtection{
        [](std::string_view plain) { return platform::ProtectResult{true, std::string(plain), {}}; },
        [](std::string_view sealed) { return platform::ProtectResult{true, std::string(sealed), {}}; }})};

    std::promise<void> release;
    // Shared, because each connection's handler waits on its own copy.
    auto held = release.get_future().share();
    // How many connections the gateway holds, so that each step starts once the last one waits.
    std::mutex mu;
    std::condition_variable accepted_cv;
    int accepted = 0;
    peers::TcpServer gateway("127.0.0.1", 0, [&, held](int) {
        {
            // The lock covers the count only. Held during the wait below, it would stop the next
            // connection from being counted and holds(2) could not succeed.
            std::lock_guard lock(mu);
            ++accepted;
        }
        accepted_cv.notify_all();
        held.wait();
    });
    // Waits until at least n connections have been accepted and returns false when the time runs
    // out, so callers must assert the result.
    auto holds = [&](int n) {
        std::unique_lock lock(mu);
        return accepted_cv.wait_for(lock, peers::kHangBound, [&] { return accepted >= n; });
    };
    const std::string address = "127.0.0.1:" + std::to_string(gateway.port());
    // Opens the gate exactly once: a second set_value on the same promise would throw, so now()
    // remembers that it has run. The object is declared after the gateway and so destroyed before
    // it, which frees the waiting handlers before the gateway goes.
    struct Released {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value();
            done = true;
        }
        ~Released() { now(); }  // also when an assertion ends the test early
    } let_go{release};

    // A runtime paired with the fake gateway, stored as if it answered at the held port.
    StoredRuntime runtime = [] {
        // This gateway answers properly and lives only for the pairing, which gives the record a
        // real id and fingerprint.
        peers::GatewayPeer real;
        return remote::testing::pair_with(real);
    }();
    // From here on, a connection to the stored runtime lands on the port that holds it.
    runtime.address = address;
    // The stream is closed at the end of the statement, so the store is complete before the first
    // command reads it. The local runtime is the active one.
    std::ofstream(dir.path() / "remote-runtimes.json") << remote::testing::store_json({runtime}, "local");

    auto pool = std::make_shared<AsyncRuntime>(AsyncRuntime::Options{2, {}});
    // These are the product's own bodies, so the store, its lock and the network code really run.
    InvokeHandler handler = make_invoke_dispatcher(make_host_bodies(), pool);
    auto app = std::make_shared<HeadlessApp>();
    // Sends a command without waiting, for those that are meant to stay open; `answered` below
    // adds the wait.
    auto call = [&](const std::string& name, const std::string& args) {
        auto responder = std::make_shared<HeadlessResponder>();
        handler(Invocation{name, args, responder, app});
        return responder;
    };
    const std::string pair_args = nlohmann::json{{"address", address},
                                                 {"fingerprint", runtime.fingerprint},
                                                 {"code", "AAAABBBBC"}}.dump();
    // Generous: a change waits out the store lock's own bounded wait before it is refused.
    auto answered = [&](const std::string& name, const std::string& args) {
        // A missing answer is reported here but does not end the test, since this is a lambda with
        // a result; callers assert the returned optional before they use it.
        auto answer = call(name, args)->wait_for(peers::kHangBound);
        if (!answer) ADD_FAILURE() << name << " was not answered";
        return answer;
    };

    // While the test waits for the gateway, the next clicks are answered.
    auto tested = call("pair_test", nlohmann::json{{"id", runtime.id}}.dump());
    // Goes on only when the pair test's connection is accepted and held, so the next commands
    // really overlap with it.
    ASSERT_TRUE(holds(1));
    auto listed = answered("list_runtimes", "{}");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->ok) << listed->text;
    auto selected = answered("set_active_runtime", R"({"target":"local"})");
    ASSERT_TRUE(selected);
    // The change succeeds while the pair test waits: that command does not keep the store locked.
    EXPECT_TRUE(selected->ok) << selected->text;

    // The pairing holds the store from before the code is spent to its insert: meanwhile the list is
    // read, and a change is refused after the lock's bounded wait instead of waiting on the gateway.
    auto paired = call("add_remote_runtime", pair_args);
    // The second held connection shows that the pairing has got as far as the network, and so
    // already holds the store.
    ASSERT_TRUE(holds(2));
    listed = answered("list_runtimes", "{}");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->ok) << listed->text;
    selected = answered("set_active_runtime", R"({"target":"local"})");
    ASSERT_TRUE(selected);
    // The same change that succeeded a moment ago is now refused. It is answered all the same, so
    // the window is told that the store is busy instead of waiting.
    EXPECT_FALSE(selected->ok);
    EXPECT_NE(selected->text.find("the paired-runtime store is busy"), std::string::npos) << selected->text;
    // Both commands must still be open, or the answers above would not prove that they came during
    // the wait. The message after << is evaluated only on a failure, when the settlement exists to
    // be read.
    EXPECT_FALSE(tested->settlement().has_value()) << tested->settlement()->text;
    EXPECT_FALSE(paired->settlement().has_value()) << paired->settlement()->text;

    // Lets the handlers leave their wait before the gateway is stopped, so that none is still
    // blocked at that point.
    let_go.now();
    gateway.stop();  // the held connections close: the handshakes fail
    // Both waits come before either check, so one failed answer does not hide how the other
    // command ended.
    auto test_answer = tested->wait_for(peers::kHangBound);
    auto pair_answer = paired->wait_for(peers::kHangBound);
    ASSERT_TRUE(test_answer && pair_answer);
    // A pair test that cannot reach its runtime is a successful command with a negative result,
    // while the pairing below, which had to store something, is an error.
    EXPECT_EQ(test_answer->text, R"({"ok":false})");
    EXPECT_FALSE(pair_answer->ok);
    // A close or a reset, as the peer's unread bytes decide; either reads unreachable.
    const std::string unreachable = "service unavailable: the remote runtime at " + address + " is unreachable";
    EXPECT_EQ(pair_answer->text.substr(0, unreachable.size()), unreachable) << pair_answer->text;
}

TEST_F(DispatcherTest, SyncBodyThatAbortsIsAnsweredAndTheNextCallWorks) {
    bodies->script("list_runtimes", []() -> Answer { throw std::runtime_error("boom \"here\""); });
    auto s = invoke("list_runtimes");
    EXPECT_FALSE(s.ok);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // task number open.
    EXPECT_EQ(s.text.rfind("task ", 0), 0u) << s.text;
    // The quotes inside the message arrive escaped, which takes three levels of escaping in this
    // literal.
    EXPECT_NE(s.text.find(" panicked with message \"boom \\\"here\\\"\""), std::string::npos) << s.text;
    bodies->script("list_runtimes", [] { return Answer::json("[]"); });
    // The exception did not leave the handler, although this body runs on the caller's thread, and
    // the command answers normally afterwards.
    EXPECT_EQ(invoke("list_runtimes").text, "[]");
}

}  // namespace
}  // namespace qv::commands
