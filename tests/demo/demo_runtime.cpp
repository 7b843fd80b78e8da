// qv-demo-runtime: a small local runtime world for trying the desktop out and for its end-to-end test.
//
//   qv-demo-runtime --state DIR [--wsl PATH-TO-qv-fake-wsl] [--terminals on|off] [--gateway on|off]
//                   [--gateway-port N] [--keyring on|off] [--operator-token TEXT] [--viewers on|off]
//
// Starts, on loopback: the fake workspace bridge (silos that really change state, secrets, the
// product's one catalogue image "pi-agent", missing until loaded, red-team status) and the fake
// policy service, with pending requests that appear whenever a silo that denies by default starts
// running (for a destination it may not reach yet) and land in the decision history when decided; for
// every running silo a "tty" terminal endpoint, whose sessions end when the silo stops and whose
// address gives a browser a terminal page, and a page on its viewer port, both bound when the silo
// starts on ports free at that moment and handed on in its record (the terminal on one of 6113-6131,
// the range the desktop accepts, the viewer on any), so that a second demo or a test run beside this
// one still gets its own; a wsl.exe stand-in that reports the distro running; and an image host (nginx, at a pace a
// person can watch) serving a signed release of the "pi" image, whose signing key is made here and
// written to DIR/image-signing.asc for the desktop's installation folder. It also runs a remote
// gateway to pair with (the fake gateway's demo world) and a Secret Service of its own in DIR for
// the paired runtimes' device keys. Writes DIR/demo.env (the variables that point the desktop at
// it, with APPDATA/PROGRAMDATA in DIR, the session bus of its keyring, and the gateway's address,
// fingerprint and a pairing code), prints "ready", and serves until SIGTERM or SIGINT. The operator
// token is the demo's own unless --operator-token gives one. Silo times are the wall clock's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_bridge.hpp"
#include "fake_policy.hpp"
#include "gateway_peer.hpp"
#include "image_host.hpp"
#include "private_keyring.hpp"
#include "tty_server.hpp"
#include "viewer_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kDemoToken = "demo-operator-token-7f3a9c21d4e8b650";

// One request line to the bridge, one answer back.
json bridge_call(std::uint16_t port, const json& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    const std::string line = request.dump() + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return json::parse(answer, nullptr, false);
}

std::string now_utc() {
    std::time_t t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The policy service as the desktop sees it: the fake service behind a front that lists only
// undecided requests and writes decisions into the history the way the real service does
// (action "decision", decision "allow" or "deny").
class PolicyFront {
public:
    explicit PolicyFront(std::uint16_t backend_port) : backend_port_(backend_port) {
        auto forward = [this](const httplib::Request& req, httplib::Response& res) { relay(req, res); };
        server_.Get(".*", forward);
        server_.Post(".*", forward);
        server_.Delete(".*", forward);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bound and listening already: early connections wait in the backlog. stop() is a no-op until
        // the server loop runs, so a demo ended at once would otherwise join a loop that never ends.
        for (int i = 0; port_ > 0 && i < 10000 && !server_.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PolicyFront() {
        server_.stop();
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Whether a decision "allow permanently" let this silo reach this destination.
    bool permanently_allowed(const std::string& silo, const std::string& destination) const {
        std::lock_guard lock(mu_);
        return permanent_.count({silo, destination}) > 0;
    }

private:
    void relay(const httplib::Request& req, httplib::Response& res) {
        httplib::Client backend("127.0.0.1", backend_port_);
        backend.set_connection_timeout(2);
        backend.set_read_timeout(5);
        httplib::Headers headers;
        for (const char* name : {"X-Quarnvale-CSRF", "X-Quarnvale-Operator"}) {
            if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
        }
        const std::string type = req.get_header_value("Content-Type");
        httplib::Result r = req.method == "GET"    ? backend.Get(req.path, headers)
                            : req.method == "POST" ? backend.Post(req.path, headers, req.body, type.empty() ? "application/json" : type)
                                                   : backend.Delete(req.path, headers, req.body, type.empty() ? "application/json" : type);
        if (!r) {
            res.status = 502;
            return;
        }
        std::string body = r->body;
        if (req.method == "POST" && r->status == 200 && req.path.rfind("/requests/", 0) == 0) {
            const json asked = json::parse(req.body, nullptr, false);
            const json decided = json::parse(body, nullptr, false);
            if (asked.is_object() && asked.value("action", "") == "allow_permanent" && decided.is_object() &&
                decided.contains("request") && decided["request"].is_object()) {
                const json& request = decided["request"];
                std::lock_guard lock(mu_);
                permanent_.insert({request.value("workspace_id", ""), request.value("destination", "")});
            }
        }
        if (req.method == "GET" && (req.path == "/requests" || req.path == "/audit")) {
            json list = json::parse(body, nullptr, false);
            if (list.is_array()) {
                json out = json::array();
                for (auto& e : list) {
                    if (req.path == "/requests") {
                        if (e.value("status", "") == "pending") out.push_back(e);
                        continue;
                    }
                    if (e.value("action", "") != "decision") {
                        const std::string d = e.value("decision", e.value("action", ""));
                        e["decision"] = d.rfind("allow", 0) == 0 ? "allow" : "deny";
                        e["action"] = "decision";
                    }
                    out.push_back(e);
                }
                body = out.dump();
            }
        }
        res.status = r->status;
        res.set_content(body, r->get_header_value("Content-Type").empty() ? "application/json"
                                                                          : r->get_header_value("Content-Type"));
    }

    std::uint16_t backend_port_;
    mutable std::mutex mu_;
    std::set<std::pair<std::string, std::string>> permanent_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// The terminal and the viewer of each running silo, bound when it starts on ports free at that moment
// and closed when it stops: a terminal taken by another program at start is then no reason for a
// session without one.
class SiloEndpoints {
public:
    SiloEndpoints(bool terminals, bool viewers) : terminals_(terminals), viewers_(viewers) {}

    qv::peers::FakeBridge::SiloPorts start(const std::string& id) {
        stop(id);  // a restart or recover ends the sessions of the run before
        std::lock_guard lock(mu_);
        Endpoints& e = by_silo_[id];
        qv::peers::FakeBridge::SiloPorts ports;
        for (int port = kFirstTerminal; terminals_ && !e.terminal && port <= kLastTerminal; ++port) {
            auto t = std::make_unique<qv::demo::TtyServer>(static_cast<std::uint16_t>(port),
                                                           "Quarnvale demo terminal of silo " + id);
            if (t->ok()) {
                e.terminal = std::move(t);
                ports.terminal = port;
            }
        }
        if (terminals_ && !e.terminal)
            say("terminal of silo " + id + ": ports " + std::to_string(kFirstTerminal) + "-" +
                std::to_string(kLastTerminal) + " are all taken");
        if (viewers_) {
            auto v = std::make_unique<qv::demo::ViewerServer>(0, id);
            if (v->ok()) {
                ports.viewer = v->port();
                e.viewer = std::move(v);
            } else {
                say("viewer of silo " + id + ": no free port");
            }
        }
        return ports;
    }

    void stop(const std::string& id) {
        std::unique_ptr<qv::demo::TtyServer> terminal;
        {
            std::lock_guard lock(mu_);
            auto it = by_silo_.find(id);
            if (it == by_silo_.end()) return;
            terminal = std::move(it->second.terminal);
            by_silo_.erase(it);
        }
        if (terminal) terminal->close_sessions();
    }

private:
    // The terminal ports the desktop accepts from a runtime.
    static constexpr int kFirstTerminal = 6113;
    static constexpr int kLastTerminal = 6131;

    struct Endpoints {
        std::unique_ptr<qv::demo::TtyServer> terminal;
        std::unique_ptr<qv::demo::ViewerServer> viewer;
    };

    static void say(const std::string& line) {
        std::printf("%s %s\n", now_utc().c_str(), line.c_str());
        std::fflush(stdout);
    }

    bool terminals_;
    bool viewers_;
    std::mutex mu_;
    std::map<std::string, Endpoints> by_silo_;
};

// Keeps the world in step with the silos, as a runtime would: a silo that has just started running
// under "deny by default" gets one new outbound request, for a destination it may not reach yet
// (none when it may reach them all).
class DemoWorld {
public:
    DemoWorld(qv::peers::FakePolicy& policy, const PolicyFront& front, std::uint16_t bridge_port)
        : policy_(policy), front_(front), bridge_port_(bridge_port), http_("127.0.0.1", policy.port()) {
        http_.set_connection_timeout(1);
        http_.set_read_timeout(2);
    }

    void tick() {
        json status = bridge_call(bridge_port_, {{"method", "Status"}});
        if (!status.is_object() || !status.value("ok", false)) return;
        std::set<std::string> running;
        std::vector<std::string> started;
        for (const auto& s : status["workspaces"]) {
            if (s.value("status", "") != "running") continue;
            const std::string id = s.value("id", "");
            running.insert(id);
            if (!was_running_.count(id) && !allowed_by_default(id, s.value("egress_policy", ""))) started.push_back(id);
        }
        for (const auto& id : was_running_) {
            if (running.count(id)) continue;
            std::printf("%s silo %s stopped\n", now_utc().c_str(), id.c_str());
            std::fflush(stdout);
        }
        was_running_ = running;
        if (started.empty()) return;
        auto res = http_.Get("/requests");
        json pending = res && res->status == 200 ? json::parse(res->body, nullptr, false) : json();
        if (!pending.is_array()) pending = json::array();
        bool raised = false;
        for (const auto& id : started) {
            const char* destination = next_destination(id);
            if (destination == nullptr) continue;
            pending.push_back({{"request_id", "req-" + std::to_string(++serial_)},
                               {"request", {{"workspace_id", id}, {"destination", destination},
                                            {"port", 443}, {"protocol", "tcp"}}},
                               {"status", "pending"},
                               {"created_at", now_utc()},
                               {"expires_at", nullptr}});
            std::printf("%s raised request req-%d for %s\n", now_utc().c_str(), serial_, id.c_str());
            raised = true;
        }
        std::fflush(stdout);
        if (raised) policy_.set_pending_json(pending.dump());
    }

private:
    // "Allow by default": the silo's own policy, or the default the desktop set for it.
    bool allowed_by_default(const std::string& id, const std::string& egress_policy) const {
        const auto defaults = policy_.defaults();
        if (auto d = defaults.find(id); d != defaults.end()) return json::parse(d->second, nullptr, false) == "allow";
        return egress_policy == "allow";
    }

    // The destinations the silo may reach without asking: its allow-list and what was allowed permanently.
    bool may_reach(const std::string& id, const std::string& destination) const {
        if (front_.permanently_allowed(id, destination)) return true;
        const auto lists = policy_.allowlists();
        auto list = lists.find(id);
        if (list == lists.end()) return false;
        const json entries = json::parse(list->second, nullptr, false);
        if (!entries.is_array()) return false;
        for (const auto& e : entries) {
            if (e.is_string() && (e == destination || e == destination + ":443")) return true;
        }
        return false;
    }

    const char* next_destination(const std::string& id) {
        for (std::size_t i = 0; i < std::size(destinations_); ++i) {
            const char* d = destinations_[(next_ + i) % std::size(destinations_)];
            if (may_reach(id, d)) continue;
            next_ = (next_ + i + 1) % std::size(destinations_);
            return d;
        }
        return nullptr;
    }

    qv::peers::FakePolicy& policy_;
    const PolicyFront& front_;
    std::uint16_t bridge_port_;
    httplib::Client http_;
    std::set<std::string> was_running_;
    int serial_ = 0;
    std::size_t next_ = 1;
    const char* destinations_[3] = {"api.openai.example", "registry.npmjs.example", "github.example"};
};

}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = getppid();  // before anything else, while whoever started us is surely there
    fs::path state;
    fs::path wsl = QV_FAKE_WSL_PATH;
    bool with_terminals = true;
    bool with_gateway = true;
    bool with_keyring = true;
    std::uint16_t gateway_port = 0;
    bool with_viewers = true;
    std::string token = kDemoToken;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--state") state = argv[i + 1];
        else if (a == "--wsl") wsl = argv[i + 1];
        else if (a == "--terminals") with_terminals = std::string(argv[i + 1]) != "off";
        else if (a == "--gateway") with_gateway = std::string(argv[i + 1]) != "off";
        else if (a == "--gateway-port") gateway_port = static_cast<std::uint16_t>(std::stoi(argv[i + 1]));
        else if (a == "--keyring") with_keyring = std::string(argv[i + 1]) != "off";
        else if (a == "--operator-token") token = argv[i + 1];
        else if (a == "--viewers") with_viewers = std::string(argv[i + 1]) != "off";
    }
    if (state.empty()) {
        std::fprintf(stderr,
                     "usage: qv-demo-runtime --state DIR [--wsl PATH] [--terminals on|off] [--gateway on|off] "
                     "[--gateway-port N] [--keyring on|off] [--operator-token TEXT] [--viewers on|off]\n");
        return 2;
    }
    state = fs::absolute(state);
    fs::create_directories(state);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // A folder of an earlier run is opened again: what is made anew each run goes first; what the
    // desktop keeps (its files, its web view's storage, the keyring and the gateway it paired with)
    // stays.
    for (const char* made : {"gnupg", "image-host", "bin"}) fs::remove_all(state / made);

    // The image host: a release of "pi" signed with a key made for this demo alone.
    std::unique_ptr<qv::peers::Nginx> image_host;
    const fs::path signing_key = state / "image-signing.asc";
    json pi_variables = json::array();
    try {
        const fs::path host_dir = state / "image-host";
        {
            qv::peers::Gpg gpg(state / "gnupg");
            gpg.make_key("images@demo.quarnvale.test");
            const auto release = qv::peers::pi_release(gpg, "images@demo.quarnvale.test", "", 24 << 20);
            release.write(host_dir / "www" / "release");
            write_file(signing_key, gpg.export_public({"images@demo.quarnvale.test"}));
            const json manifest = json::parse(release.manifest);
            for (const auto& file : manifest["files"])
                if (file.value("role", "") == "pi") pi_variables = file.value("variables", json::array());
        }
        image_host = std::make_unique<qv::peers::Nginx>(
            host_dir / "nginx", qv::peers::Nginx::Options{host_dir / "www", std::nullopt, "    limit_rate 6m;\n"});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv-demo-runtime: the image host did not start: %s\n", e.what());
        return 1;
    }

    // The runtime holds the product's own catalogue: the pi image, missing until the desktop has
    // downloaded and loaded it, declaring the variables its release's manifest declares.
    const json pi = {{"id", "pi-agent"},
                     {"name", "Pi coding agent"},
                     {"description", "The pi coding agent with a browser of its own"},
                     {"agent", "pi"},
                     {"variables", pi_variables}};
    // Made before the bridge, which asks it for ports until the bridge has gone.
    SiloEndpoints endpoints(with_terminals, with_viewers);
    qv::peers::FakeBridge bridge(std::vector<qv::peers::CatalogueImage>{{pi.dump(), "pi"}});
    bridge.set_clock(now_utc);
    bridge.set_ports([&endpoints](const std::string& id) { return endpoints.start(id); },
                     [&endpoints](const std::string& id) { endpoints.stop(id); });
    qv::peers::FakePolicy policy("normal");
    PolicyFront policy_front(policy.port());

    // The world at start: one running silo with a secret, one stopped silo; both deny by default.
    // They were made from the pi image before this runtime lost it, so they need no load to exist.
    bridge.add_silo(json{{"workspace_id", "alpha"}, {"egress_policy", "deny"}, {"image_id", "pi-agent"},
                         {"variables", json::object()}, {"secrets", {{"PI_API_KEY", "demo-secret"}}}}
                        .dump());
    bridge_call(bridge.port(), {{"method", "StartWorkspace"}, {"workspace_id", "alpha"}});
    bridge.add_silo(json{{"workspace_id", "beta"}, {"egress_policy", "deny"}, {"image_id", "pi-agent"},
                         {"variables", json::object()}, {"secrets", json::object()}}
                        .dump());

    // wsl.exe stand-in: the distro is listed as running and every other call succeeds.
    const fs::path bin = state / "bin";
    fs::create_directories(bin);
    fs::remove(bin / "wsl.exe");
    fs::create_symlink(wsl, bin / "wsl.exe");
    const std::string listing = "  NAME                STATE           VERSION\n* quarnvale-ubuntu    Running         2\n";
    json script = {{"rules", json::array({{{"args", {"--list", "--verbose"}},
                                           {"responses", json::array({{{"stdout", listing},
                                                                       {"stdout_encoding", "utf16le"},
                                                                       {"exit", 0}}})}}})},
                   {"default", {{"stdout", token}, {"exit", 0}}}};
    write_file(state / "wsl-script.json", script.dump(2));

    const fs::path appdata = state / "appdata";
    const fs::path programdata = state / "programdata";
    write_file(appdata / "com.torvelin42.quarnvale" / "operator-token", token);
    write_file(programdata / "quarnvale" / "setup.json",
               json{{"bundleVersion", "demo"}, {"distro", "quarnvale-ubuntu"}, {"repoCommit", "0000000"},
                    {"provisionedAt", now_utc()}}
                   .dump());

    std::string env;
    auto put = [&](const std::string& name, const std::string& value) {
        env += "export " + name + "=" + shell_quote(value) + "\n";
    };
    put("QUARNVALE_WORKSPACE_ADDRESS", bridge.address());
    put("QUARNVALE_POLICY_ADDRESS", policy_front.address());
    put("QUARNVALE_WSL_DISTRO", "quarnvale-ubuntu");
    put("QUARNVALE_IMAGE_BASE_URL", image_host->url("release/"));
    put("QV_DEMO_SIGNING_KEY", signing_key.string());
    put("APPDATA", appdata.string());
    put("PROGRAMDATA", programdata.string());
    put("XDG_DATA_HOME", (state / "xdg-data").string());
    put("XDG_CACHE_HOME", (state / "xdg-cache").string());
    // What the desktop and its web view keep in the configuration folder belongs in the scratch
    // folder. (The lock for the wrapping key is the user's, wherever the environment points.)
    put("XDG_CONFIG_HOME", (state / "xdg-config").string());
    put("QV_FAKE_WSL_SCRIPT", (state / "wsl-script.json").string());
    put("QV_FAKE_WSL_LOG", (state / "wsl-calls.log").string());
    put("QV_DEMO_PATH_PREFIX", bin.string());

    // The device keys of paired runtimes are kept protected: the desktop gets this keyring's bus.
    std::unique_ptr<qv::demo::PrivateKeyring> keyring;
    if (with_keyring) {
        keyring = std::make_unique<qv::demo::PrivateKeyring>(state / "keyring");
        if (keyring->bus_address().empty()) {
            std::fprintf(stderr, "qv-demo-runtime: no keyring of its own: %s\n", keyring->error().c_str());
        } else {
            put("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
        }
    }
    std::unique_ptr<qv::peers::GatewayPeer> gateway;
    if (with_gateway) {
        // The gateway keeps its key, CA and pairings in the state folder, and its port from an earlier
        // run where it can, so that a desktop paired with it before is paired still.
        const fs::path port_file = state / "gateway-port";
        bool earlier_port = false;
        if (gateway_port == 0) {
            std::ifstream in(port_file);
            int earlier = 0;
            if (in >> earlier && earlier > 0 && earlier < 65536) {
                gateway_port = static_cast<std::uint16_t>(earlier);
                earlier_port = true;
            }
        }
        const std::string gateway_dir = (state / "gateway").string();
        fs::create_directories(gateway_dir);
        try {
            try {
                gateway = std::make_unique<qv::peers::GatewayPeer>(
                    qv::peers::GatewayPeer::Options{"demo", gateway_port, {}, gateway_dir});
            } catch (const std::exception& e) {
                if (!earlier_port) throw;
                std::fprintf(stderr, "qv-demo-runtime: the gateway's earlier port %u: %s; taking another\n",
                             static_cast<unsigned>(gateway_port), e.what());
                gateway = std::make_unique<qv::peers::GatewayPeer>(
                    qv::peers::GatewayPeer::Options{"demo", 0, {}, gateway_dir});
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qv-demo-runtime: the remote gateway did not start: %s\n", e.what());
            return 1;
        }
        write_file(port_file, std::to_string(gateway->port()) + "\n");
        put("QV_DEMO_GATEWAY_ADDRESS", gateway->address());
        put("QV_DEMO_GATEWAY_FINGERPRINT", gateway->fingerprint());
        put("QV_DEMO_GATEWAY_CODE", gateway->pairing_code());
        put("QV_DEMO_GATEWAY_CONTROL", gateway->control());
    }
    write_file(state / "demo.env", env);

    DemoWorld world(policy, policy_front, bridge.port());
    world.tick();
    std::printf("ready bridge=%s policy=%s", bridge.address().c_str(), policy_front.address().c_str());
    if (gateway) {
        std::printf(" gateway=%s fingerprint=%s code=%s", gateway->address().c_str(), gateway->fingerprint().c_str(),
                    gateway->pairing_code().c_str());
    }
    std::printf("\n");
    std::fflush(stdout);

    timespec wait{0, 500 * 1000 * 1000};
    for (;;) {
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig > 0) break;
        if (getppid() != parent) break;  // whoever started us is gone
        world.tick();
    }
    return 0;
}
