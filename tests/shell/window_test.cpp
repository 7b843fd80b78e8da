// Drives the real window (under a virtual display) with the fixture console and a stub command handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "adapter/remote/forwarder.hpp"
#include "app/context.hpp"
#include "fixture.hpp"
#include "test_gateway.hpp"
#include "platform/webview/shell.hpp"

namespace qv::webview {
namespace {

using nlohmann::json;

// Page-side helpers shared by the scripts below: a minimal client of the host bridge.
constexpr const char* kClient = R"JS(
const h = window.__QUARNVALE_HOST__;
const pending = new Map();
const events = [];
let next = 1;
h.receive = (m) => {
  if (m.kind === 'settle') { const r = pending.get(m.id); pending.delete(m.id); if (r) r(m); }
  else events.push(m);
};
const call = (cmd, args) => new Promise((resolve) => {
  const id = next++;
  pending.set(id, resolve);
  h.post(JSON.stringify({ kind: 'invoke', id, cmd, args: args || {} }));
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Bounds that only end a page that never gets there, far beyond what a loaded machine takes.
const until = async (pred) => { const end = Date.now() + 30000; while (!pred() && Date.now() < end) await sleep(20); return pred(); };
// The page's own module may still be on its way when the page reports itself loaded.
await until(() => window.__fixture && window.__fixture.moduleRan);
)JS";

// What one run of the window left behind. The page member holds the script's return value, an
// object with script_error when the script failed, or null when no script answered; handled lists
// the commands that reached the stub, in order of arrival.
struct RunResult {
    std::optional<ShellError> error;
    json page;
    std::string uri_after_refused_load;
    std::vector<std::string> handled;
};

// Notes each invocation as its name, a space and its JSON arguments before answering, so that a
// test can also see commands which get no answer here. A name outside the list is left without
// one, and the page then gets "Command no_such_command not found". The vector is held by pointer
// and must outlive the run.
commands::InvokeHandler stub_handler(std::vector<std::string>* handled) {
    return [handled](commands::Invocation inv) {
        handled->push_back(inv.name + " " + inv.args_json);
        if (inv.name == "echo") inv.responder->ok(inv.args_json);
        if (inv.name == "fail") inv.responder->err("boom");
        if (inv.name == "slow") {
            // The thread keeps its own hold on the responder, so the answer can still be given 50
            // ms later, when the handler has long returned.
            std::thread([r = inv.responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // The text given to ok is JSON, so a string answer needs its own quotes; the page
                // sees slow done without them.
                r->ok("\"slow done\"");
            }).detach();
        }
        // The byte FF occurs nowhere in valid UTF-8, so this text cannot go into a JSON message as
        // it stands. The page is expected to get a replacement character in its place.
        if (inv.name == "fail_bad_utf8") inv.responder->err("bad \xFF text");
        if (inv.name == "slow_fail_bad_utf8") {
            std::thread([r = inv.responder] { r->err("bad \xFF text"); }).detach();
        }
        if (inv.name == "emit") {
            // The arguments are sent back unchanged as the event's payload. Emitting comes before
            // answering, but the page does not build on that order: it waits for the event
            // separately.
            std::thread([app = inv.app, r = inv.responder, args = inv.args_json] {
                app->emit("silo-image-progress", args);
                r->ok("null");
            }).detach();
        }
    };
}

// Opens the window, runs the script in the page once it has loaded and blocks until the script has
// answered. The script is joined to the end of kClient and becomes part of one function body, so
// it can use call, until, pending and events, await promises and return a value.
RunResult run_page(const std::string& script, const std::string& data_dir, bool try_refused_load = false) {
    RunResult out;
    ShellSettings settings;
    settings.data_dir = data_dir;
    ShellBuilder builder(settings);
    builder.invoke_handler(stub_handler(&out.handled));
    bool started = false;
    out.error = builder.run(
        app::build_app_context(shell_fixture::web_asset_table(), shell_fixture::default_window_icon()),
        [&](RunEvent ev, ShellControl& control) {
            // The flag lets the first PageLoaded alone start the script; a further load would
            // otherwise run it a second time and overwrite the result.
            if (ev != RunEvent::PageLoaded || started) return;
            started = true;
            // The navigation is asked for before the script starts, and the address is read after
            // it has answered. If the load were let through, the page would be gone or the address
            // would show it.
            if (try_refused_load) control.load_uri("http://127.0.0.1:9/elsewhere");
            // The callback writes to out by reference, which holds because out belongs to run_page
            // and run_page stays inside builder.run until quit is called.
            control.call_page_function(std::string(kClient) + script, [&out, &control](bool ok, std::string text) {
                // Parsing without exceptions turns a text that is not JSON into a discarded value,
                // so nothing is thrown through the GUI loop and the test's own checks report it.
                out.page = ok ? json::parse(text, nullptr, false) : json{{"script_error", text}};
                out.uri_after_refused_load = control.current_uri();
                // Quitting comes last, since it lets builder.run return and the caller read the
                // result and the address stored above.
                control.quit();
            });
        });
    return out;
}

// Answers a path and creates nothing. Tests use a name of their own and remove the folder first,
// so that storage left by an earlier run cannot decide the outcome; QV_SHELL_TEST_DATA moves them
// all to another base.
std::string data_dir(const char* name) {
    const char* base = std::getenv("QV_SHELL_TEST_DATA");
    std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp/qv-shell-window-test") / name;
    return dir.string();
}

// Takes one page through the bridge in a fixed order: host object, commands of the stub, window
// queries, then listen, emit and unlisten. The order matters, since later steps use the id that
// listen answered and the event count so far.
TEST(ShellWindow, BridgeCommandsEventsAndPermissions) {
    std::filesystem::remove_all(data_dir("bridge"));
    auto r = run_page(R"JS(
const out = {};
out.moduleRan = !!(window.__fixture && window.__fixture.moduleRan);
out.hostFrozen = Object.isFrozen(h);
// The page sets receive once; later assignments, and replacing the host object, change nothing.
h.receive = () => {};
try { window.__QUARNVALE_HOST__ = null; } catch (e) {}
out.hostKept = window.__QUARNVALE_HOST__ === h;
out.echo = await call('echo', { a: 1 });
out.fail = await call('fail', {});
out.slow = await call('slow', {});
out.unknown = await call('no_such_command', {});
out.setTitle = await call('window|set_title', { value: 'x' });
out.title = await call('window|title', {});
out.size = await call('window|inner_size', {});
out.resizable = await call('window|is_resizable', {});
out.decorated = await call('window|is_decorated', {});
const listen = await call('event|listen', { event: 'silo-image-progress', handler: 4 });
out.listen = listen;
out.emit = await call('emit', { name: 'pi', phase: 'download', received: 1, total: 2, done: false });
await until(() => events.length >= 1);
out.events = events.slice();
out.unlisten = await call('event|unlisten', { event: 'silo-image-progress', eventId: listen.value });
await call('emit', { name: 'pi', done: true });
await sleep(300);
out.eventsAfterUnlisten = events.length;
return out;
)JS",
                      data_dir("bridge"), true);
    ASSERT_FALSE(r.error) << r.error->description;
    const json& p = r.page;
    ASSERT_TRUE(p.is_object()) << p.dump();
    ASSERT_FALSE(p.contains("script_error")) << p.dump();
    EXPECT_TRUE(p["moduleRan"]);
    EXPECT_TRUE(p["hostFrozen"]);
    EXPECT_TRUE(p["hostKept"]);
    // The id is 1 because kClient counts from 1 and echo is the first call. The whole message is
    // compared, so an additional member would fail as well.
    EXPECT_EQ(p["echo"], (json{{"kind", "settle"}, {"id", 1}, {"ok", true}, {"value", {{"a", 1}}}}));
    EXPECT_EQ(p["fail"]["error"], "boom");
    EXPECT_EQ(p["slow"]["value"], "slow done");
    EXPECT_EQ(p["unknown"]["error"], "Command no_such_command not found");
    // The page asks for the title x and is refused; the title read right afterwards is still the
    // configured one.
    EXPECT_EQ(p["setTitle"]["ok"], false);
    EXPECT_EQ(p["title"]["value"], "Quarnvale Desktop");
    EXPECT_EQ(p["size"]["value"], (json{{"width", 900}, {"height", 620}}));
    EXPECT_EQ(p["resizable"]["value"], true);
    EXPECT_EQ(p["decorated"]["value"], true);
    // The list was copied before the second emit, so it holds the first event alone.
    ASSERT_EQ(p["events"].size(), 1u);
    EXPECT_EQ(p["events"][0]["event"], "silo-image-progress");
    // The event names its listener by the id that event|listen answered, the same id the page
    // later hands to event|unlisten.
    EXPECT_EQ(p["events"][0]["listener"], p["listen"]["value"]);
    EXPECT_EQ(p["events"][0]["payload"]["phase"], "download");
    EXPECT_EQ(p["unlisten"]["value"], nullptr);
    // The second emit came after unlisten and had 300 ms to arrive. The count staying at 1 shows
    // that it was not delivered.
    EXPECT_EQ(p["eventsAfterUnlisten"], 1);
    EXPECT_TRUE(r.uri_after_refused_load.starts_with("quarnvale://localhost/")) << r.uri_after_refused_load;
    // Built-in commands are told apart by the bar in their names, as in window|title. The search
    // covers the recorded arguments too, so the script must not send a bar in them.
    for (const auto& h : r.handled) EXPECT_EQ(h.find('|'), std::string::npos) << "built-in reached the handler: " << h;
}

// Sends the bridge answers and arguments that are hard to pass on and expects a settle for each
// call. A missing one would leave the script waiting on its promise, and the run would not end by
// itself.
TEST(ShellWindow, EveryAnswerSettles) {
    std::filesystem::remove_all(data_dir("settles"));
    auto r = run_page(R"JS(
const out = {};
// An error text with invalid UTF-8, answered on the GUI thread and from a worker thread.
out.inPlace = await call('fail_bad_utf8', {});
out.fromWorker = await call('slow_fail_bad_utf8', {});
// Arguments nested 100,000 deep, for a command answered in place, one answered from a worker and
// an emit; the message is written by hand, as any page could.
const raw = (cmd, args) => new Promise((resolve) => {
  const id = next++;
  pending.set(id, resolve);
  h.post('{"kind":"invoke","id":' + id + ',"cmd":"' + cmd + '","args":' + args + '}');
});
const deep = '['.repeat(100000) + ']'.repeat(100000);
out.deepInPlace = await raw('echo', '{"a":' + deep + '}');
out.deepWorker = await raw('slow', '{"a":' + deep + '}');
out.deepEmit = await raw('event|emit', '{"event":"silo-image-progress","payload":' + deep + '}');
out.after = await call('echo', { still: 'here' });
return out;
)JS",
                      data_dir("settles"));
    ASSERT_FALSE(r.error) << r.error->description;
    const json& p = r.page;
    ASSERT_FALSE(p.contains("script_error")) << p.dump();
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character: the one bad byte becomes
    // one such character and the text around it stays. The worker's answer must read the same as
    // the one given in place.
    EXPECT_EQ(p["inPlace"]["error"], "bad \xEF\xBF\xBD text");
    EXPECT_EQ(p["fromWorker"]["error"], "bad \xEF\xBF\xBD text");
    // The arrays go 100,000 levels down, far beyond the 127 that the message allows. The refusal
    // names the command, so the three calls can be told apart.
    EXPECT_EQ(p["deepInPlace"]["error"], "arguments of echo nest more than 127 levels deep");
    EXPECT_EQ(p["deepWorker"]["error"], "arguments of slow nest more than 127 levels deep");
    EXPECT_EQ(p["deepEmit"]["error"], "arguments of event|emit nest more than 127 levels deep");
    // An ordinary call after the refusals shows that the bridge and the page still work together.
    EXPECT_EQ(p["after"]["value"], (json{{"still", "here"}}));
    // The stub would have recorded the arguments as text, where the nested arrays show as a run of
    // opening brackets. Their absence shows that the refusal came before the handler.
    for (const auto& h : r.handled) EXPECT_EQ(h.find("[[["), std::string::npos) << "deep arguments reached the handler";
}

// Accepts on a loopback port and records the request line of every connection that reaches it.
class RequestRecorder {
public:
    // Sets up the socket first and starts the thread last, because loop uses fd_ from its first
    // line. The port stays zero in the address, so the system picks a free one, and getsockname
    // then tells which.
    RequestRecorder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Bound to the IPv4 loopback address alone. The host name localhost leads here as well
        // where it resolves to that address, which lets the policy test try both spellings.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    // The order is needed: the flag ends the loop, join waits until the thread has left it, and
    // the socket is closed after that, when nobody polls it any more.
    ~RequestRecorder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Gives a copy made under the lock, so the caller can go through it while the thread adds
    // further lines.
    std::vector<std::string> lines() {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Waiting at most 50 ms at a time lets the loop look at stop_ again even when no
            // connection comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            char buf[512] = {};
            pollfd pc{c, POLLIN, 0};
            if (::poll(&pc, 1, 10000) > 0) {  // the request follows the connect at once; a loaded machine may lag
                // Reads at most 511 bytes in a single read. That is enough here, since only the
                // first line of the request is kept.
                ssize_t n = ::read(c, buf, sizeof buf - 1);
                // An end of stream or a read error gives an empty text, which is still added as a
                // line, so such a connection counts as having reached the port.
                std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
                std::lock_guard lock(m_);
                // Cuts at the first carriage return, so that "GET /loopback-socket HTTP/1.1"
                // remains without the headers. Without a carriage return, find gives npos and the
                // whole text is kept.
                lines_.push_back(text.substr(0, text.find('\r')));
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Started in the constructor's body rather than in an initialiser, because the members
    // declared below it, the mutex and the lines, must exist before the loop uses them.
    std::thread thread_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

// Lets the page try an image, two WebSockets and a fetch against one recorder, each with a path of
// its own. What the recorder has seen then tells which of them the policy let out, whatever the
// page itself was told.
TEST(ShellWindow, PolicyAdmitsLoopbackWebSocketsAndDataImagesOnly) {
    std::filesystem::remove_all(data_dir("policy"));
    RequestRecorder peer;
    // The port is known only at run time, so it goes in front of the script as a JavaScript
    // constant.
    auto r = run_page("const PORT = " + std::to_string(peer.port()) + ";" + R"JS(
const out = {};
const v = window.__fixture.violations;
const load = (src) => new Promise((resolve) => {
  const img = new Image(); img.onload = () => resolve('loaded'); img.onerror = () => resolve('error'); img.src = src;
});
out.dataImage = await load('data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw==');
out.ownImage = await load('/favicon.ico');
await load(`http://127.0.0.1:${PORT}/image.png`);
try { new WebSocket(`ws://127.0.0.1:${PORT}/loopback-socket`); } catch (e) {}
try { new WebSocket(`ws://localhost:${PORT}/named-socket`); } catch (e) {}
// ws: in connect-src also admits http: to the same host (scheme matching), so the refused fetch
// goes to another host name.
try { await fetch(`http://localhost:${PORT}/fetch`); } catch (e) {}
try { eval('1'); out.eval = 'ran'; } catch (e) { out.eval = 'refused'; }
const s = document.createElement('script'); s.textContent = 'window.injectedRan = true;'; document.head.appendChild(s);
out.injectedRan = !!window.injectedRan;
// A page with an inline script gets that script's hash in its own policy header.
const f = document.createElement('iframe'); f.src = '/inline.html'; document.body.appendChild(f);
await new Promise((r) => { f.onload = r; });
out.inlineWithHash = !!f.contentWindow.inlineRan;
const res = await fetch('/index.html');
out.policy = res.headers.get('content-security-policy');
out.jsType = (await fetch('/assets/index-Fx01.js')).headers.get('content-type');
// Violations are reported a moment after the refusal; a busy machine may take a while.
await until(() => v.some((x) => String(x.blocked).includes('/image.png')));
out.violations = v.map((x) => x.blocked);
return out;
)JS",
                      data_dir("policy"));
    ASSERT_FALSE(r.error) << r.error->description;
    const json& p = r.page;
    ASSERT_FALSE(p.contains("script_error")) << p.dump();
    EXPECT_EQ(p["dataImage"], "loaded");
    EXPECT_EQ(p["ownImage"], "loaded");
    EXPECT_EQ(p["eval"], "refused");
    EXPECT_FALSE(p["injectedRan"]);
    EXPECT_TRUE(p["inlineWithHash"]);
    // Only the WebSocket to the IPv4 loopback address may leave the page; its request may still be
    // on its way when the page has answered.
    auto lines = peer.lines();
    // Ends with the first line that arrives, or after 30 seconds without one; a fresh copy of the
    // lines is fetched after each pause of 50 ms.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         lines.empty() && std::chrono::steady_clock::now() < until; lines = peer.lines()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Exactly one connection may have come in. A refused image, fetch or named socket that got
    // through would show here as a further line, and the list is printed.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "GET /loopback-socket HTTP/1.1");
    const std::string violations = p["violations"].dump();
    // The refused image must also have been reported to the page, which tells a refusal by the
    // policy from a mere failure to load.
    EXPECT_NE(violations.find("/image.png"), std::string::npos) << violations;
    EXPECT_EQ(violations.find("data:"), std::string::npos) << violations;
    ASSERT_TRUE(p["policy"].is_string()) << p.dump();
    const std::string policy = p["policy"];
    // Compared as a prefix, because the header may carry more behind the configured policy, such
    // as the script hashes that the next check looks for.
    EXPECT_TRUE(policy.starts_with(app::kContentSecurityPolicy)) << policy;
    EXPECT_NE(policy.find("; script-src 'self' 'sha256-"), std::string::npos) << policy;
    ASSERT_TRUE(p["jsType"].is_string()) << p.dump();
    // A prefix again, which leaves room for a charset after the type.
    EXPECT_TRUE(std::string(p["jsType"]).starts_with("text/javascript"));
}

// The console's own page through a forwarder listener: the web view's Origin passes the check,
// the "tty" sub-protocol is confirmed and binary messages make the round trip to the gateway.
TEST(ShellWindow, TheConsolesTerminalSocketGetsThroughTheForwarder) {
    std::filesystem::remove_all(data_dir("forwarder"));
    // Declared before the listener and therefore destroyed after it, so the gateway is still there
    // as long as the listener can forward to it.
    forwarder_testing::TestGateway gateway;
    auto runtime = remote::forwarder_runtime();
    ASSERT_TRUE(runtime);
    // Forwards to one terminal path on the gateway. The listener is a local of the test and so
    // stays up during the whole run of the page; its port is passed to the script.
    auto listener = remote::start_tunnel_listener(
        **runtime, std::make_shared<const remote::TunnelTarget>(gateway.target("/v1/tunnel/s1/terminal")));
    ASSERT_TRUE(listener);
    auto r = run_page("const PORT = " + std::to_string(listener->port) + ";" + R"JS(
const ws = new WebSocket(`ws://127.0.0.1:${PORT}/`, 'tty');
ws.binaryType = 'arraybuffer';
const opened = await new Promise((resolve) => { ws.onopen = () => resolve(true); ws.onclose = () => resolve(false); });
const out = { opened, protocol: ws.protocol };
if (opened) {
  const echo = new Promise((resolve) => { ws.onmessage = (e) => resolve(Array.from(new Uint8Array(e.data))); ws.onclose = () => resolve('closed'); });
  ws.send(new Uint8Array([0x30, 0x68, 0x69]));
  out.echo = await echo;
  ws.close();
}
return out;
)JS",
                      data_dir("forwarder"));
    ASSERT_FALSE(r.error) << r.error->description;
    const json& p = r.page;
    ASSERT_FALSE(p.contains("script_error")) << p.dump();
    // When the socket closes without opening, the script answers opened as false and leaves out
    // echo, so this check fails with the page's answer printed instead of the run hanging.
    EXPECT_EQ(p["opened"], true) << p.dump();
    EXPECT_EQ(p["protocol"], "tty");
    // The three bytes are "0hi" in ASCII, sent as a binary message. They come back as an array of
    // numbers, 48, 104 and 105, unchanged and in order.
    EXPECT_EQ(p["echo"], (json{0x30, 0x68, 0x69}));
}

// Loads a page into an iframe and waits for the report that it posts to its parent. The further
// 300 ms give a command sent from the frame time to reach the stub before the window closes.
TEST(ShellWindow, SubFramesGetNoHostAndCannotInvoke) {
    std::filesystem::remove_all(data_dir("frames"));
    auto r = run_page(R"JS(
let report = null;
window.addEventListener('message', (e) => { report = e.data; });
const f = document.createElement('iframe'); f.src = '/frame.html'; document.body.appendChild(f);
await until(() => report !== null);
await sleep(300);
return { report, settles: pending.size, events: events.length };
)JS",
                      data_dir("frames"));
    ASSERT_FALSE(r.error) << r.error->description;
    const json& p = r.page;
    ASSERT_FALSE(p.contains("script_error")) << p.dump();
    ASSERT_TRUE(p["report"].is_object()) << p.dump();
    // The report comes from inside the frame, so this says what the frame's own window object
    // holds, not what the parent sees.
    EXPECT_FALSE(p["report"]["hasHost"]);
    // Looks for the word frame in the name and arguments of whatever the stub recorded; the
    // parent's script sends no command itself.
    for (const auto& h : r.handled) EXPECT_EQ(h.find("frame"), std::string::npos) << h;
}

// Runs the window twice on the same folder. The folder is removed once, before the first run, so a
// value found by the second can only come from what the first one left on disk.
TEST(ShellWindow, LocalStorageSurvivesARestart) {
    const std::string dir = data_dir("storage");
    std::filesystem::remove_all(dir);
    // The pause of 500 ms between setting and answering leaves the web view time to write the
    // value out, because run_page quits as soon as the answer is there.
    auto first = run_page("localStorage.setItem('quarnvale.runtimeChoice', 'local'); await sleep(500); return localStorage.getItem('quarnvale.runtimeChoice');", dir);
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.page, "local");
    auto second = run_page("return localStorage.getItem('quarnvale.runtimeChoice');", dir);
    ASSERT_FALSE(second.error);
    EXPECT_EQ(second.page, "local");
}

// Below a folder that other accounts may change the web view keeps nothing: no folder is made
// there, and the choice is asked again at the next start.
TEST(ShellWindow, NothingIsKeptInAFolderThatOthersMayChange) {
    const std::filesystem::path open = data_dir("open");
    std::filesystem::remove_all(open);
    std::filesystem::create_directories(open);
    // Set in a step of its own, because the mode that create_directories gives is narrowed by the
    // process's umask, while permissions sets exactly what it is told: read, write and search for
    // everyone.
    std::filesystem::permissions(open, std::filesystem::perms::all);
    // The folder handed to the shell lies one level below the open one and does not exist yet, so
    // the last check can tell whether it was made.
    const std::string dir = (open / "storage").string();
    auto first = run_page("localStorage.setItem('quarnvale.runtimeChoice', 'local'); await sleep(500); return localStorage.getItem('quarnvale.runtimeChoice');", dir);
    ASSERT_FALSE(first.error);
    // Within one run the value can still be read back; storage works for the page and is merely
    // not kept.
    EXPECT_EQ(first.page, "local");
    auto second = run_page("return localStorage.getItem('quarnvale.runtimeChoice');", dir);
    ASSERT_FALSE(second.error);
    // For a missing key getItem gives null, which arrives here as JSON null.
    EXPECT_TRUE(second.page.is_null()) << second.page.dump();
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// What the X server shows of the program's window, in the rectangle given (window coordinates).
// Read back from the server, not from the web view's own snapshot: this is what the operator sees.
std::vector<guchar> window_pixels(int x, int y, int w, int h) {
    // Stays empty when no mapped window could be read; callers have to tell that apart from a
    // picture. The loop stops at the first top-level window that yields pixels.
    std::vector<guchar> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr && out.empty(); l = l->next) {
        GtkWidget* widget = GTK_WIDGET(l->data);
        GdkWindow* window = gtk_widget_get_window(widget);
        // A widget that is not realized has no GdkWindow, and one that is not mapped shows nothing
        // on the screen.
        if (window == nullptr || !gtk_widget_get_mapped(widget)) continue;
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, x, y, w, h);
        if (shot == nullptr) continue;
        const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        const guchar* pixels = gdk_pixbuf_read_pixels(shot);
        for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row) {
            const guchar* line = pixels + row * stride;
            // Copies the picture's bytes of the row and leaves out the padding up to the stride,
            // whose content is undefined. With 3 channels a row of 101 pixels gives 303 bytes,
            // though the stride may be 304. Two reads can therefore be compared byte by byte.
            out.insert(out.end(), line, line + gdk_pixbuf_get_width(shot) * channels);
        }
        g_object_unref(shot);
    }
    // The list belongs to the caller, the widgets in it do not, so the list alone is freed.
    g_list_free(toplevels);
    return out;
}

// The console keeps its last notice in a sticky layer at the top, under a jobs banner whose running
// job spins, while silo cards pulse below (agents at work). When the job ends, the notice that
// changes with it must reach the screen although the page is otherwise idle and scrolled down.
TEST(ShellWindow, AChangedNoticeReachesTheScreen) {
    std::filesystem::remove_all(data_dir("repaint"));
    constexpr const char* kSetUp = R"JS(
document.body.style.margin = '0';
const style = document.createElement('style');
style.textContent = `
  #notices { position: sticky; top: 8px; z-index: 30; }
  #notice { background: #e6f6ee; color: #0a7a4f; font: 16px sans-serif; padding: 11px 15px; border-radius: 11px; }
  .dot::before { content: ''; display: inline-block; width: 10px; height: 10px; border-radius: 50%;
                 background: #0a7a4f; animation: pulse 1.6s ease-in-out infinite; }
  @keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.35; } }
  .card { height: 90px; margin: 12px; border: 1px solid #d4dbe7; border-radius: 12px; }
  .spin { display: inline-block; animation: spin 1s linear infinite; }
  @keyframes spin { to { transform: rotate(360deg); } }
  #jobs { font: 14px sans-serif; padding: 11px 15px; margin-bottom: 14px; }`;
document.head.appendChild(style);
const jobs = document.createElement('div');
jobs.id = 'jobs';
jobs.innerHTML = '<div class="job running"><span class="spin">↻</span> Creating silo orion-two</div>';
document.body.appendChild(jobs);
const notices = document.createElement('div');
notices.id = 'notices';
notices.innerHTML = '<div id="notice">Silo creation started for orion-two.</div>';
document.body.appendChild(notices);
for (let i = 0; i < 30; i++) {
  const card = document.createElement('div');
  card.className = 'card';
  card.innerHTML = '<span class="dot"></span> silo ' + i;
  document.body.appendChild(card);
}
// Scrolled down, so that the notices are held at the top, and long enough for the page to go idle.
window.scrollTo(0, 700);
await sleep(1500);
const r = document.getElementById('notice').getBoundingClientRect();
return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
)JS";
    // The notice's rectangle as the script measured it in the page. It is used unchanged as window
    // coordinates, which holds as long as the page begins at the window's top left corner.
    json rect;
    std::vector<guchar> before;
    bool changed = false;
    using Clock = std::chrono::steady_clock;
    // On a loaded machine the old notice may reach the screen well after the page has answered: it
    // counts as shown once the read-back holds more than a flat colour and two reads in a row agree.
    // Each wait only ends a page that never paints; the new notice is then given a few seconds,
    // plenty for a repaint that is asked for.
    constexpr auto kPainted = std::chrono::seconds(60), kRepainted = std::chrono::seconds(10);
    Clock::time_point waited_since{}, changed_at{};
    // Two steps, because the change runs in the page: changing is set when it has been asked for,
    // change_made when the page has confirmed it.
    bool changing = false, change_made = false;
    ShellSettings settings;
    settings.data_dir = data_dir("repaint");
    // Builds the shell itself instead of using run_page, which quits with the script's answer;
    // here the window has to stay open while its pixels are watched.
    ShellBuilder builder(settings);
    std::vector<std::string> handled;
    builder.invoke_handler(stub_handler(&handled));
    bool started = false;
    // Holds the timer's work as a std::function, since GLib's timeout takes a plain function and
    // one pointer. That pointer is the address of poll, so it must stay valid until step has
    // returned false.
    struct Poll {
        std::function<bool()> step;
    } poll;
    auto error = builder.run(
        app::build_app_context(shell_fixture::web_asset_table(), shell_fixture::default_window_icon()),
        [&](RunEvent ev, ShellControl& control) {
            if (ev != RunEvent::PageLoaded || started) return;
            started = true;
            control.call_page_function(std::string(kClient) + kSetUp, [&](bool ok, std::string text) {
                rect = ok ? json::parse(text, nullptr, false) : json{{"script_error", text}};
                // Without a rectangle there is nothing to watch. Quitting here leaves the error
                // text in rect, and the check after the run prints it.
                if (!rect.is_object() || !rect.contains("w")) return control.quit();
                // The wait for the first picture counts from here, not from the start of the
                // window, so a slow load does not use up its 60 seconds.
                waited_since = Clock::now();
                poll.step = [&] {
                    if (!changing) {
                        auto now = window_pixels(rect["x"], rect["y"], rect["w"], rect["h"]);
                        // Counts the distinct byte values over all channels. A flat #e6f6ee gives
                        // three, E6, F6 and EE, and a fourth with alpha, while the smoothed edges
                        // of text give many more. On the first poll before is still empty, so at
                        // least two reads are needed.
                        const bool shown = std::set<guchar>(now.begin(), now.end()).size() > 16 && now == before;
                        // Replaced at each poll until the picture has settled. From then on this
                        // branch is not entered again, and before stays the picture of the old
                        // notice.
                        before = std::move(now);
                        if (!shown) {
                            if (Clock::now() - waited_since < kPainted) return true;
                            // Giving up here leaves change_made false, which the check after the
                            // run reports as a notice that did not settle.
                            control.quit();
                            return false;
                        }
                        // The create job ends: its row stops spinning and the notice names the new silo.
                        changing = true;
                        control.call_page_function("document.getElementById('jobs').innerHTML = '<div class=\"job succeeded\">Creating silo orion-two</div>';"
                                                   "document.getElementById('notice').textContent = 'Silo orion-two created.'; return true;",
                                                   [&](bool, std::string) {
                                                       // The time for the repaint starts when the page
                                                       // confirms the change, so a slow answer is not
                                                       // counted against it.
                                                       changed_at = Clock::now();
                                                       change_made = true;
                                                   });
                        return true;
                    }
                    // Until the page has confirmed, changed_at holds no real time, and comparing
                    // the clock with it would end the wait at once.
                    if (!change_made) return true;
                    // The server's copy of the banner must change.
                    changed = window_pixels(rect["x"], rect["y"], rect["w"], rect["h"]) != before;
                    // Ends with the first read that differs, or 10 seconds after the change
                    // without one; in the second case changed stays false and the test fails.
                    if (changed || Clock::now() - changed_at >= kRepainted) {
                        control.quit();
                        return false;
                    }
                    return true;
                };
                // Runs step about every 50 ms on the main loop, between the window's own work, so
                // the reads do not hold up painting. The plus sign turns the lambda into the plain
                // function pointer that GLib wants, and step's answer decides whether the timer
                // goes on.
                g_timeout_add(50, +[](gpointer p) -> gboolean { return static_cast<Poll*>(p)->step() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }, &poll);
            });
        });
    ASSERT_FALSE(error) << error->description;
    ASSERT_TRUE(rect.is_object() && rect.contains("w")) << rect.dump();
    ASSERT_FALSE(before.empty()) << "the window could not be read back from the X server";
    // The banner holds text: the read-back shows more than a flat colour.
    EXPECT_GT(std::set<guchar>(before.begin(), before.end()).size(), 16u);
    ASSERT_TRUE(change_made) << "the old notice did not settle on the screen within " << kPainted.count() << " s";
    EXPECT_TRUE(changed) << "the window still shows the old notice "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed_at).count()
                         << " ms after it changed";
}

// The environment of this process's newest web process, read while its page is loaded.
std::string newest_web_process_environ() {
    // Starts below any real start time, so the first match is taken; with no match the function
    // returns an empty string.
    unsigned long long newest_start = 0;
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Processes are the entries of /proc whose names are digits alone; others, such as self or
        // meminfo, are passed over.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat_file(entry.path() / "stat");
        // A process may end between the listing and this read. The text is then empty, no bracket
        // is found in it and the entry is skipped.
        std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
        // Searched from the end, because the name between the brackets may itself hold a closing
        // bracket or spaces, while the fields after it do not.
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        // Linux keeps 15 characters of a process name, so WebKitWebProcess, which has 16, appears
        // without its last letter.
        if (stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
        // Skips the bracket and the space behind it. From "12 (WebKitWebProces) S 7 ..." the
        // fields begin with S, then 7, the parent's id, which has to be this process.
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        // After the name: state, ppid, ... with the start time the 20th of them.
        if (fields.size() < 20 || std::stoi(fields[1]) != getpid()) continue;
        const unsigned long long start = std::stoull(fields[19]);
        // Of several web processes the one started last wins, so a process left from an earlier
        // run in this program does not hide the current one.
        if (start < newest_start) continue;
        newest_start = start;
        // Opened as binary because the variables are separated by NUL bytes, which the caller's
        // search relies on.
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        found.assign(std::istreambuf_iterator<char>(environ), {});
    }
    return found;
}

TEST(ShellWindow, WebProcessPaintsOnIdleCpuPaintersUnlessTheOperatorChoseOtherwise) {
    constexpr const char* kName = "WEBKIT_SKIA_HYBRID_PAINTING_MODE_STRATEGY";
    struct Case {
        const char* preset;  // nullptr: not set
        const char* expected;
    };
    // The first case leaves the variable unset and expects the shell's own choice; the second sets
    // a value beforehand and expects it to arrive untouched.
    const Case cases[] = {{nullptr, "PreferCPUIfIdle"}, {"GPUAffineRendering", "GPUAffineRendering"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preset ? c.preset : "unset");
        // Set in this process before the shell starts, since the web process takes over its
        // environment when it is created.
        if (c.preset) setenv(kName, c.preset, 1);
        else unsetenv(kName);
        std::string environ;
        ShellBuilder builder(ShellSettings{});
        // The page is given no script here, so the handler has nothing to answer.
        builder.invoke_handler([](commands::Invocation) {});
        auto error = builder.run(
            app::build_app_context(shell_fixture::web_asset_table(), shell_fixture::default_window_icon()),
            [&](RunEvent ev, ShellControl& control) {
                if (ev != RunEvent::PageLoaded || !environ.empty()) return;
                // Has to be read before quit, while the web process still runs and its entry in
                // /proc exists.
                environ = newest_web_process_environ();
                control.quit();
            });
        ASSERT_FALSE(error) << error->description;
        ASSERT_FALSE(environ.empty());
        // The NUL bytes on both sides make the match cover a whole entry: the name cannot be the
        // tail of a longer one, nor the value the beginning of a longer one. They are built with a
        // count because a literal would end at its first NUL.
        EXPECT_NE(environ.find(std::string(1, '\0') + kName + "=" + c.expected + std::string(1, '\0')), std::string::npos);
    }
    // Clears what the second case set, so that tests running later in the same process start
    // without it.
    unsetenv(kName);
}

}  // namespace
}  // namespace qv::webview
