// The demo runtime as the desktop meets it: a started silo raises a pending request, a decision moves
// it into the history, and the terminal endpoint echoes over the "tty" protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_wait.hpp"
#include "eventually.hpp"
#include "tty_server.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Only ends a read from a demo that never answers; a loaded machine answers late, not never.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::string read_some(int fd) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Asks a terminal port for its WebSocket with the "tty" protocol.
bool send_tty_upgrade(int fd) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Protocol: tty\r\n\r\n";
    return ::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size());
}

std::string masked_binary(const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x82));
    f.push_back(static_cast<char>(0x80 | payload.size()));
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

// A terminal endpoint on the first free port from 47113 on.
std::unique_ptr<qv::demo::TtyServer> tty_server(int& port) {
    for (int p = 47113; p < 47200; ++p) {
        auto s = std::make_unique<qv::demo::TtyServer>(static_cast<std::uint16_t>(p), "hello");
        if (s->ok()) {
            port = p;
            return s;
        }
    }
    return nullptr;
}

// Everything a loopback server answers to `request` until it closes (or 2 s pass without a byte).
std::string exchange(int port, const std::string& request) {
    int fd = connect_loopback(port);
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got, part;
    while (!(part = read_some(fd)).empty()) got += part;
    ::close(fd);
    return got;
}

TEST(TtyServer, HandshakeAndEcho) {
    EXPECT_EQ(qv::demo::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    int port = 0;
    auto server = tty_server(port);
    ASSERT_TRUE(server);
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_tty_upgrade(fd));
    std::string got;
    for (int i = 0; i < 10 && got.find("hello") == std::string::npos; ++i) got += read_some(fd);
    EXPECT_NE(got.find("101 Switching Protocols"), std::string::npos);
    EXPECT_NE(got.find("Sec-WebSocket-Protocol: tty"), std::string::npos);
    EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

    const std::string frames = masked_binary("{{\"columns\":80,\"rows\":24}") + masked_binary("0hi\r");
    ASSERT_GT(::send(fd, frames.data(), frames.size(), 0), 0);
    got.clear();
    for (int i = 0; i < 10 && got.find("echo: hi") == std::string::npos; ++i) got += read_some(fd);
    EXPECT_NE(got.find("echo: hi"), std::string::npos) << got;
    // Ctrl-C drops the line typed so far and gives a new prompt.
    const std::string interrupt = masked_binary("0ab\x03");
    ASSERT_GT(::send(fd, interrupt.data(), interrupt.size(), 0), 0);
    got.clear();
    for (int i = 0; i < 10 && got.find("^C") == std::string::npos; ++i) got += read_some(fd);
    EXPECT_NE(got.find("ab^C\r\n$ "), std::string::npos) << got;
    ::close(fd);
}

// What a browser gets at a terminal's address without asking for the WebSocket: the terminal page
// (whose script, from the same origin, opens that WebSocket), not an empty 400.
TEST(TtyServer, ABrowserAtItsAddressGetsTheTerminalPage) {
    int port = 0;
    auto server = tty_server(port);
    ASSERT_TRUE(server);
    struct Case {
        const char* request;
        const char* status;
        const char* contains;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", "<script src=\"/terminal.js\""},
        {"GET /terminal.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK", "new WebSocket(\"ws://\" + location.host + \"/\", [\"tty\"])"},
        {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found", "not found"},
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "GET only"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string got = exchange(port, c.request);
        EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
        EXPECT_NE(got.find(c.contains), std::string::npos) << got;
    }
    const std::string page = exchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; "
                        "connect-src ws://127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << page;
}

json bridge_call(const std::string& address, const json& request) {
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    int fd = connect_loopback(port);
    if (fd < 0) return nullptr;
    const std::string line = request.dump() + "\n";
    ::send(fd, line.data(), line.size(), 0);
    std::string answer, part;
    while (!(part = read_some(fd)).empty()) answer += part;
    ::close(fd);
    return json::parse(answer, nullptr, false);
}

std::string env_value(const std::string& env, const std::string& name) {
    std::smatch m;
    std::regex re("export " + name + "='([^']*)'");
    return std::regex_search(env, m, re) ? m[1].str() : "";
}

// The demo runtime in a state folder of its own, stopped (and checked to end cleanly) at the end.
// Its output is collected, so that a test can wait for a line the demo prints.
class DemoProcess {
public:
    explicit DemoProcess(std::vector<std::string> extra = {})
        : state_(fs::path(testing::TempDir()) / ("qv-demo-" + std::to_string(getpid()) + "-" + std::to_string(++serial_))) {
        fs::remove_all(state_);
        int out[2];
        if (pipe(out) != 0) return;
        // The terminal and viewer ports stay free for tests that run alongside; the gateway and the
        // keyring have a test of their own.
        std::vector<std::string> args = {QV_DEMO_RUNTIME, "--state", state_.string(), "--terminals", "off",
                                         "--viewers", "off", "--gateway", "off", "--keyring", "off"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(QV_DEMO_RUNTIME, argv.data());
            _exit(127);
        }
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buf[1024];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                std::lock_guard lock(mu_);
                output_.append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            close(fd);
        });
        // The ready line comes after demo.env is written.
        if (wait_for(std::regex("(^|\n)ready "))) {
            std::ifstream in(state_ / "demo.env");
            env_.assign(std::istreambuf_iterator<char>(in), {});
        }
    }
    ~DemoProcess() {
        stop();
        fs::remove_all(state_);
    }
    const std::string& env() const { return env_; }
    const fs::path& state() const { return state_; }
    pid_t pid() const { return pid_; }

    // Ends the demo (SIGTERM) and checks that it ended cleanly; one that has not ended within 60 s is
    // killed, so that a demo that hangs fails its test instead of holding it.
    void stop() {
        if (pid_ <= 0) return;
        const auto status = qv::peers::stop_child(pid_, std::chrono::seconds(60));
        pid_ = -1;
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the demo did not end cleanly";
        // Its output ends with it (its helpers write elsewhere).
        if (reader_.joinable()) reader_.join();
    }

    // Waits until the output so far matches `pattern`; the bound only ends a demo that never prints it
    // (its start brings up daemons, which a loaded machine under the sanitizer takes long over).
    bool wait_for(const std::regex& pattern) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return std::regex_search(output_, pattern); });
    }
    std::string output() {
        std::lock_guard lock(mu_);
        return output_;
    }

private:
    static inline int serial_ = 0;
    fs::path state_;
    pid_t pid_ = -1;
    std::string env_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::string output_;
};

TEST(DemoRuntime, RequestsAppearForStartedSilosAndLandInTheHistory) {
    DemoProcess demo;
    const std::string& env = demo.env();
    ASSERT_FALSE(env.empty());
    const std::string bridge = env_value(env, "QUARNVALE_WORKSPACE_ADDRESS");
    const std::string policy = env_value(env, "QUARNVALE_POLICY_ADDRESS");
    EXPECT_TRUE(fs::exists(fs::path(env_value(env, "APPDATA")) / "com.torvelin42.quarnvale" / "operator-token"));
    EXPECT_TRUE(fs::is_symlink(fs::path(env_value(env, "QV_DEMO_PATH_PREFIX")) / "wsl.exe"));

    json silos = bridge_call(bridge, {{"method", "Status"}});
    ASSERT_TRUE(silos.is_object()) << silos.dump();
    ASSERT_EQ(silos["workspaces"].size(), 2u);
    EXPECT_EQ(silos["workspaces"][0]["status"], "running");
    EXPECT_EQ(silos["workspaces"][1]["status"], "stopped");
    ASSERT_EQ(bridge_call(bridge, {{"method", "StartWorkspace"}, {"workspace_id", "beta"}})["ok"], true);

    httplib::Client http("http://" + policy);
    auto pending_for = [&](const std::string& silo) -> json {
        auto res = http.Get("/requests");
        if (!res) return nullptr;
        for (const auto& p : json::parse(res->body)) {
            if (p["request"]["workspace_id"] == silo && p["status"] == "pending") return p;
        }
        return nullptr;
    };
    json beta;
    qv::peers::eventually([&] { return !(beta = pending_for("beta")).is_null(); });
    ASSERT_FALSE(beta.is_null()) << "no request appeared for the started silo";
    EXPECT_FALSE(pending_for("alpha").is_null());

    const std::string id = beta["request_id"];
    auto decided = http.Post("/requests/" + id, httplib::Headers{{"X-Quarnvale-CSRF", "csrf-token-1"}},
                             R"({"action":"allow_once"})", "application/json");
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->status, 200);
    auto audit = http.Get("/audit");
    ASSERT_TRUE(audit);
    json entry;
    for (const auto& e : json::parse(audit->body)) {
        if (e.value("request_id", "") == id) entry = e;
    }
    ASSERT_TRUE(entry.is_object()) << audit->body;
    EXPECT_EQ(entry["action"], "decision");
    EXPECT_EQ(entry["decision"], "allow");
    EXPECT_EQ(entry["request"]["workspace_id"], "beta");
    auto after = http.Get("/requests");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body.find(id), std::string::npos) << "the decided request stayed in the pending list";
}

// A runtime asks only for what a silo may not reach yet: nothing for a silo that allows by default
// (its own policy or the default the desktop set), nothing for destinations on its allow-list or
// allowed permanently.
TEST(DemoRuntime, AllowByDefaultAndPermanentAllowsRaiseNoRequests) {
    DemoProcess demo;
    ASSERT_FALSE(demo.env().empty());
    const std::string bridge = env_value(demo.env(), "QUARNVALE_WORKSPACE_ADDRESS");
    httplib::Client http("http://" + env_value(demo.env(), "QUARNVALE_POLICY_ADDRESS"));
    const httplib::Headers csrf{{"X-Quarnvale-CSRF", "csrf-token-1"}};
    auto call = [&](const std::string& method, const std::string& id) {
        return bridge_call(bridge, {{"method", method}, {"workspace_id", id}})["ok"] == true;
    };
    ASSERT_EQ(bridge_call(bridge, {{"method", "LoadImage"}, {"image_name", "pi"}})["ok"], true);
    auto create = [&](const std::string& id, const std::string& policy) {
        return bridge_call(bridge, {{"method", "CreateWorkspace"}, {"workspace_id", id}, {"egress_policy", policy},
                                    {"image_id", "pi-agent"}})["ok"] == true;
    };
    auto raised_for = [&](const std::string& id) {
        return std::regex(" raised request req-\\d+ for " + id + "\n");
    };
    auto pending_of = [&](const std::string& id) {
        std::vector<std::string> out;
        auto res = http.Get("/requests");
        for (const auto& p : json::parse(res ? res->body : "[]"))
            if (p["request"]["workspace_id"] == id) out.push_back(p["request"]["destination"]);
        return out;
    };

    ASSERT_TRUE(create("open", "allow"));
    ASSERT_TRUE(create("set-open", "deny"));
    auto set_default = http.Post("/workspace-defaults/set-open", csrf, R"({"decision":"allow"})", "application/json");
    ASSERT_TRUE(set_default);
    // beta may reach two of the three destinations the demo asks for.
    auto listed = http.Post("/workspace-allowlists/beta", csrf,
                            R"({"destinations":["api.openai.example:443","github.example"]})", "application/json");
    ASSERT_TRUE(listed);
    ASSERT_TRUE(call("StartWorkspace", "open"));
    ASSERT_TRUE(call("StartWorkspace", "set-open"));
    ASSERT_TRUE(call("StartWorkspace", "beta"));
    ASSERT_TRUE(demo.wait_for(raised_for("beta")));
    ASSERT_EQ(pending_of("beta"), std::vector<std::string>{"registry.npmjs.example"});
    const std::string id = json::parse(http.Get("/requests")->body).back()["request_id"];
    auto decided = http.Post("/requests/" + id, csrf, R"({"action":"allow_permanent"})", "application/json");
    ASSERT_TRUE(decided);
    ASSERT_EQ(decided->status, 200);

    // beta starts again; a silo started after it shows that the demo has looked at both.
    ASSERT_TRUE(call("StopWorkspace", "beta"));
    ASSERT_TRUE(demo.wait_for(std::regex(" silo beta stopped\n")));
    ASSERT_TRUE(call("StartWorkspace", "beta"));
    ASSERT_TRUE(create("marker", "deny"));
    ASSERT_TRUE(call("StartWorkspace", "marker"));
    ASSERT_TRUE(demo.wait_for(raised_for("marker")));
    const std::string log = demo.output();
    for (const char* silo : {"open", "set-open"}) {
        SCOPED_TRACE(silo);
        EXPECT_FALSE(std::regex_search(log, raised_for(silo))) << log;
        EXPECT_TRUE(pending_of(silo).empty());
    }
    EXPECT_TRUE(pending_of("beta").empty()) << "a destination allowed permanently was asked for again";
}

// Silos carry the times they were made and last changed, not a fixed date.
TEST(DemoRuntime, SiloTimesAreTheClocks) {
    const std::time_t before = std::time(nullptr);
    DemoProcess demo;
    ASSERT_FALSE(demo.env().empty());
    const std::string bridge = env_value(demo.env(), "QUARNVALE_WORKSPACE_ADDRESS");
    ASSERT_EQ(bridge_call(bridge, {{"method", "StopWorkspace"}, {"workspace_id", "alpha"}})["ok"], true);
    const std::time_t after = std::time(nullptr);
    auto seconds = [](const std::string& text) -> std::time_t {
        std::tm tm{};
        std::istringstream in(text);
        in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
        return in.fail() ? 0 : timegm(&tm);
    };
    json silos = bridge_call(bridge, {{"method", "Status"}})["workspaces"];
    ASSERT_EQ(silos.size(), 2u) << silos.dump();
    for (const auto& s : silos) {
        for (const char* key : {"created_at", "updated_at"}) {
            SCOPED_TRACE(s["id"].get<std::string>() + " " + key);
            const std::time_t t = seconds(s.value(key, ""));
            EXPECT_GE(t, before) << s.dump();
            EXPECT_LE(t, after) << s.dump();
        }
    }
}

// A session on a demo terminal, read up to its first prompt: the socket (-1 when none) and what came.
std::pair<int, std::string> open_terminal(int port) {
    const int fd = connect_loopback(port);
    std::string got;
    if (fd < 0 || !send_tty_upgrade(fd)) return {fd, got};
    for (int i = 0; i < 10 && got.find("$ ") == std::string::npos; ++i) got += read_some(fd);
    return {fd, got};
}

// The terminal port a started silo names: one of the range the desktop accepts, bound by the demo.
int terminal_port_of(const json& answer) {
    const int port = answer["workspace"].value("terminal_port", 0);
    EXPECT_TRUE(port >= 6113 && port <= 6131) << answer.dump();
    return port;
}

// A silo's terminal ends when the silo stops.
TEST(DemoRuntime, AStoppedSilosTerminalCloses) {
    DemoProcess demo({"--terminals", "on"});
    ASSERT_FALSE(demo.env().empty());
    const std::string bridge = env_value(demo.env(), "QUARNVALE_WORKSPACE_ADDRESS");
    json started = bridge_call(bridge, {{"method", "StartWorkspace"}, {"workspace_id", "beta"}});
    ASSERT_EQ(started["ok"], true);
    const int port = terminal_port_of(started);
    // The demo has seen beta running once it has raised beta's request.
    ASSERT_TRUE(demo.wait_for(std::regex(" raised request req-\\d+ for beta\n")));
    auto [fd, got] = open_terminal(port);
    ASSERT_GE(fd, 0);
    ASSERT_NE(got.find("$ "), std::string::npos) << got;

    ASSERT_EQ(bridge_call(bridge, {{"method", "StopWorkspace"}, {"workspace_id", "beta"}})["ok"], true);
    ASSERT_TRUE(demo.wait_for(std::regex(" silo beta stopped\n")));
    // A close frame (1000), then the end of the connection.
    std::string tail;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) tail.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << "the terminal stayed open after its silo stopped";
    EXPECT_EQ(tail, std::string("\x88\x02\x03\xe8", 4));
    ::close(fd);
}

// A running silo's viewer address serves a page that names the silo, until the silo stops.
TEST(DemoRuntime, ARunningSilosViewerAddressServesAPage) {
    DemoProcess demo({"--viewers", "on"});
    ASSERT_FALSE(demo.env().empty());
    const std::string bridge = env_value(demo.env(), "QUARNVALE_WORKSPACE_ADDRESS");
    json started = bridge_call(bridge, {{"method", "StartWorkspace"}, {"workspace_id", "beta"}});
    ASSERT_EQ(started["ok"], true);
    const int port = started["workspace"].value("viewer_port", 0);
    ASSERT_GT(port, 0) << started.dump();
    // The demo has seen beta running once it has raised beta's request.
    ASSERT_TRUE(demo.wait_for(std::regex(" raised request req-\\d+ for beta\n")));
    const std::string page = exchange(port, "GET /vnc.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("<h1>Viewer of silo <code>beta</code></h1>"), std::string::npos) << page;
    EXPECT_EQ(exchange(port, "GET /other HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);

    ASSERT_EQ(bridge_call(bridge, {{"method", "StopWorkspace"}, {"workspace_id", "beta"}})["ok"], true);
    ASSERT_TRUE(demo.wait_for(std::regex(" silo beta stopped\n")));
    EXPECT_LT(connect_loopback(port), 0) << "the viewer stayed up after its silo stopped";
}

// Two demos side by side (or a demo beside a test run): each binds its silos' terminals and viewers
// on ports free when they start and names those, so neither is left without its own. The port the
// first one holds is taken for the second, which must pass it by.
TEST(DemoRuntime, TwoDemosServeEachTheirOwnTerminalsAndViewers) {
    DemoProcess first({"--terminals", "on", "--viewers", "on"});
    DemoProcess second({"--terminals", "on", "--viewers", "on"});
    ASSERT_FALSE(first.env().empty());
    ASSERT_FALSE(second.env().empty());
    std::vector<std::pair<int, int>> ports;  // terminal, viewer of alpha, which runs from the start
    for (DemoProcess* demo : {&first, &second}) {
        json alpha = bridge_call(env_value(demo->env(), "QUARNVALE_WORKSPACE_ADDRESS"),
                                 {{"method", "Status"}, {"workspace_id", "alpha"}});
        ASSERT_EQ(alpha["ok"], true) << alpha.dump();
        const int terminal = terminal_port_of(alpha);
        const int viewer = alpha["workspace"].value("viewer_port", 0);
        ASSERT_GT(viewer, 0) << alpha.dump();
        ports.emplace_back(terminal, viewer);

        auto [fd, got] = open_terminal(terminal);
        ASSERT_GE(fd, 0);
        EXPECT_NE(got.find("demo terminal of silo alpha"), std::string::npos) << got;
        ::close(fd);
        EXPECT_NE(exchange(viewer, "GET /vnc.html HTTP/1.1\r\n\r\n").find("Viewer of silo <code>alpha</code>"),
                  std::string::npos);
    }
    EXPECT_NE(ports[0].first, ports[1].first);
    EXPECT_NE(ports[0].second, ports[1].second);
}

// The processes holding a descriptor of the socket that listens on 127.0.0.1:`port`.
std::set<pid_t> holders_of_listener(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string inode;
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
        std::istringstream fields(line);
        std::string slot, addr, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> addr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        if (addr == local && state == "0A") inode = node;
    }
    std::set<pid_t> found;
    if (inode.empty()) return found;
    const std::string target = "socket:[" + inode + "]";
    for (const auto& proc : fs::directory_iterator("/proc")) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        for (fs::directory_iterator fd(proc.path() / "fd", ec), end; !ec && fd != end; fd.increment(ec)) {
            if (fs::read_symlink(fd->path(), ec).string() == target) found.insert(std::stoi(name));
        }
    }
    return found;
}

// The programs the demo starts (its gateway, keyring, image host) hold none of its silos' ports, which
// would otherwise stay taken for as long as one of them outlives the demo.
TEST(DemoRuntime, ItsHelpersHoldNoSilosPort) {
    DemoProcess demo({"--terminals", "on", "--viewers", "on", "--gateway", "on", "--keyring", "on"});
    ASSERT_FALSE(demo.env().empty());
    json alpha = bridge_call(env_value(demo.env(), "QUARNVALE_WORKSPACE_ADDRESS"),
                             {{"method", "Status"}, {"workspace_id", "alpha"}});
    ASSERT_EQ(alpha["ok"], true) << alpha.dump();
    for (const char* kind : {"terminal_port", "viewer_port"}) {
        SCOPED_TRACE(kind);
        const int port = alpha["workspace"].value(kind, 0);
        ASSERT_GT(port, 0);
        EXPECT_EQ(holders_of_listener(port), std::set<pid_t>{demo.pid()});
    }
}

// The image host of the demo serves a release whose checksum list its own key signed, and the
// runtime lists the image as not yet loaded.
TEST(DemoRuntime, ServesASignedReleaseOfThePiImage) {
    DemoProcess demo;
    ASSERT_FALSE(demo.env().empty());
    const std::string base = env_value(demo.env(), "QUARNVALE_IMAGE_BASE_URL");
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    const std::string key = env_value(demo.env(), "QV_DEMO_SIGNING_KEY");
    std::ifstream key_in(key);
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(key_in), {}).find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);

    const auto slash = base.find('/', 7);
    httplib::Client http(base.substr(0, slash));
    const std::string path = base.substr(slash);
    auto sums = http.Get(path + "SHA256SUMS");
    ASSERT_TRUE(sums);
    EXPECT_EQ(sums->status, 200);
    EXPECT_NE(sums->body.find("  manifest.json\n"), std::string::npos) << sums->body;
    auto signature = http.Get(path + "SHA256SUMS.asc");
    ASSERT_TRUE(signature);
    EXPECT_NE(signature->body.find("BEGIN PGP SIGNATURE"), std::string::npos);

    json states = bridge_call(env_value(demo.env(), "QUARNVALE_WORKSPACE_ADDRESS"), {{"method", "ListImageStates"}});
    bool pi_missing = false;
    for (const auto& s : states["image_states"]) pi_missing = pi_missing || (s["name"] == "pi" && s["present"] == false);
    EXPECT_TRUE(pi_missing) << states.dump();
}

// The runtime holds the product's catalogue and nothing else: the pi image (declaring what its
// release's manifest declares), missing until loaded; the silos it starts with are made from it, and
// once loaded every image it reports present makes a silo.
TEST(DemoRuntime, ReportsTheCataloguesImageAndALoadedOneMakesSilos) {
    DemoProcess demo;
    ASSERT_FALSE(demo.env().empty());
    const std::string bridge = env_value(demo.env(), "QUARNVALE_WORKSPACE_ADDRESS");
    // The console's catalogue: image name -> image id.
    const std::map<std::string, std::string> catalogue = {{"pi", "pi-agent"}};
    auto create = [&](const std::string& id, const std::string& image_id) {
        return bridge_call(bridge, {{"method", "CreateWorkspace"}, {"workspace_id", id}, {"egress_policy", "deny"},
                                    {"image_id", image_id}, {"secrets", {{"PI_API_KEY", "sk-test"}}}});
    };

    const json images = bridge_call(bridge, {{"method", "ListImages"}})["images"];
    ASSERT_EQ(images.size(), 1u) << images.dump();
    EXPECT_EQ(images[0]["id"], "pi-agent");
    EXPECT_EQ(images[0]["name"], "Pi coding agent");
    EXPECT_EQ(images[0]["agent"], "pi");
    const std::string base = env_value(demo.env(), "QUARNVALE_IMAGE_BASE_URL");
    const auto slash = base.find('/', 7);
    auto manifest = httplib::Client(base.substr(0, slash)).Get(base.substr(slash) + "manifest.json");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(images[0]["variables"], json::parse(manifest->body)["files"][0]["variables"]);
    const json silos = bridge_call(bridge, {{"method", "Status"}})["workspaces"];
    ASSERT_EQ(silos.size(), 2u) << silos.dump();
    for (const auto& s : silos) {
        SCOPED_TRACE(s.value("id", ""));
        EXPECT_EQ(s["image_id"], "pi-agent");
    }

    auto states = [&] { return bridge_call(bridge, {{"method", "ListImageStates"}})["image_states"]; };
    json before = states();
    ASSERT_EQ(before.size(), 1u) << before.dump();
    EXPECT_EQ(before[0]["name"], "pi");
    EXPECT_EQ(before[0]["present"], false);
    struct Case {
        const char* image_id;
        const char* refusal;
    };
    const Case refused[] = {{"pi-agent", "image-missing:pi"}, {"demo-agent", "unknown image demo-agent"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.image_id);
        const json answer = create("early", c.image_id);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_NE(answer.value("error", "").find(c.refusal), std::string::npos) << answer.dump();
    }
    EXPECT_EQ(bridge_call(bridge, {{"method", "LoadImage"}, {"image_name", "demo-agent"}})["ok"], false);

    ASSERT_EQ(bridge_call(bridge, {{"method", "LoadImage"}, {"image_name", "pi"}})["ok"], true);
    int made = 0;
    for (const auto& s : states()) {
        SCOPED_TRACE(s.dump());
        ASSERT_EQ(catalogue.count(s.value("name", "")), 1u) << "an image the catalogue lacks";
        if (s["present"] != true) continue;
        const std::string id = "from-" + s["name"].get<std::string>();
        const json answer = create(id, catalogue.at(s["name"]));
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer["workspace"]["image_id"], catalogue.at(s["name"]));
        ASSERT_EQ(bridge_call(bridge, {{"method", "StartWorkspace"}, {"workspace_id", id}})["ok"], true);
        ++made;
    }
    EXPECT_EQ(made, 1) << "the loaded pi image is not reported present";
}

// The remote side of the demo: a gateway to pair with (address, pin and a code in demo.env) and a
// Secret Service of the demo's own for the device keys; both end with the demo.
TEST(DemoRuntime, OffersAGatewayAndAKeyring) {
    DemoProcess demo({"--gateway", "on", "--keyring", "on"});
    const std::string& env = demo.env();
    ASSERT_FALSE(env.empty()) << demo.output();
    std::smatch ready;
    const std::string output = demo.output();
    ASSERT_TRUE(std::regex_search(output, ready, std::regex("(^|\n)(ready [^\n]*)\n"))) << output;

    const std::string address = env_value(env, "QV_DEMO_GATEWAY_ADDRESS");
    const std::string pin = env_value(env, "QV_DEMO_GATEWAY_FINGERPRINT");
    const std::string code = env_value(env, "QV_DEMO_GATEWAY_CODE");
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(127\.0\.0\.1:\d+)"))) << address;
    EXPECT_TRUE(std::regex_match(pin, std::regex("[0-9a-f]{32}"))) << pin;
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-HJKMNP-TV-Z]{9}"))) << code;
    EXPECT_NE(ready[2].str().find(" gateway=" + address + " fingerprint=" + pin + " code=" + code), std::string::npos)
        << ready[2].str();
    httplib::Client control(env_value(env, "QV_DEMO_GATEWAY_CONTROL"));
    control.set_connection_timeout(5);
    control.set_read_timeout(10);
    auto world = control.Get("/world");
    ASSERT_TRUE(world);
    EXPECT_EQ(json::parse(world->body)["silos"][0]["id"], "orion") << "the fake gateway's demo world";

    const std::string bus = env_value(env, "DBUS_SESSION_BUS_ADDRESS");
    ASSERT_EQ(bus.rfind("unix:path=" + demo.state().string(), 0), 0u) << bus;
    auto secrets_owned = [&bus] {
        const std::string cmd = "timeout 10 dbus-send --bus='" + bus +
                                "' --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
                                "string:org.freedesktop.secrets 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        std::string text;
        char buf[256];
        while (p && fgets(buf, sizeof buf, p)) text += buf;
        if (p) pclose(p);
        return text.find("boolean true") != std::string::npos;
    };
    EXPECT_TRUE(secrets_owned());

    demo.stop();
    EXPECT_FALSE(control.Get("/world")) << "the gateway ended with the demo";
    EXPECT_FALSE(secrets_owned()) << "the keyring's bus ended with the demo";
}

}  // namespace
