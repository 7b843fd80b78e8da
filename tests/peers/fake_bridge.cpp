/*
 * Plays the server end of a one-request protocol, either misbehaving in one chosen way or keeping
 * silos in memory. Each connection goes through handle, which takes the scenario, reads one line,
 * records it, and then sends a canned text or works out an answer from State. Tests steer it
 * through the setters while the server runs, so both sides meet in State under its mutex. Silos
 * outlive the connection that made them, so a create on one is seen by a start on the next.
 */
#include "fake_bridge.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "tcp_server.hpp"

namespace qv::peers {

using json = nlohmann::json;

// Shared by the test's calls and the connection handlers. Once the server listens, everything but
// the server pointer is read and written with mu held.
struct FakeBridge::State {
    mutable std::mutex mu;
    std::string scenario;
    std::string answer;
    std::string log;
    std::vector<std::string> requests;
    int connections = 0;
    std::map<std::string, json> silos;
    json images;                                 // the ListImages answer
    // CreateWorkspace gives an image id while LoadImage gives a name; this map leads from the
    // first to the second, which is the key of image_present.
    std::map<std::string, std::string> name_of;  // image id -> the name its presence goes by
    std::map<std::string, bool> image_present;
    bool checks_images = false;                  // a catalogue of its own: creates and loads are checked
    json red_team = {{"state", "not_run"}};
    int created = 0;
    std::function<std::string()> clock;
    std::function<SiloPorts(const std::string&)> assign_ports;
    std::function<void(const std::string&)> release_ports;
    std::unique_ptr<TcpServer> server;
};

namespace {

json demo_catalogue() {
    return json::array({{{"id", "demo-agent"},
                         {"name", "Demo agent"},
                         {"description", "A small agent image for trying silos out"},
                         {"agent", "demo"},
                         {"variables", json::array({{{"name", "API_KEY"},
                                                     {"label", "API key"},
                                                     {"kind", "secret"},
                                                     {"placeholder", "sk-..."}}})}}});
}

constexpr const char* kFixedTime = "2026-01-01T00:00:00Z";

json new_silo(const std::string& id, const json& req, const std::string& now) {
    json s = {{"id", id},
              {"status", "stopped"},
              {"egress_policy", req.value("egress_policy", "deny")},
              {"image_id", req.value("image_id", "")},
              {"variables", req.value("variables", json::object())},
              {"secret_names", json::array()},
              {"profile_dir", "/var/lib/quarnvale/silos/" + id + "/profile"},
              {"config_dir", "/var/lib/quarnvale/silos/" + id + "/config"},
              {"work_dir", "/var/lib/quarnvale/silos/" + id + "/work"},
              {"viewer_port", 0},
              {"terminal_port", 0},
              {"container", "quarnvale-" + id},
              {"created_at", now},
              {"updated_at", now},
              {"agent_status", nullptr},
              {"agent_status_at", nullptr}};
    // Only the keys of the secrets go into the record, so no answer built from it can give a
    // secret's value back.
    const json secrets = req.value("secrets", json::object());
    for (auto it = secrets.begin(); it != secrets.end(); ++it) s["secret_names"].push_back(it.key());
    return s;
}

json refuse(const std::string& text) { return {{"ok", false}, {"error", text}}; }

}  // namespace

FakeBridge::FakeBridge(std::string scenario, std::string host, std::uint16_t port)
    : state_(std::make_unique<State>()), host_(std::move(host)) {
    state_->scenario = std::move(scenario);
    state_->images = demo_catalogue();
    state_->name_of["demo-agent"] = "demo-agent";
    state_->image_present["demo-agent"] = false;
    // A port is still reported, so address() gives something to dial, but no server is made. That
    // is why the destructor tests the pointer.
    if (state_->scenario == "refused") {
        port_ = port != 0 ? port : unused_port();
        return;
    }
    // Comes after the catalogue is filled in, since a client may connect as soon as the server
    // listens.
    state_->server = std::make_unique<TcpServer>(host_, port, [this](int fd) { handle(fd); });
    port_ = state_->server->port();
}

// The delegated constructor has already started the server, so the swap of catalogues needs the
// lock.
FakeBridge::FakeBridge(std::vector<CatalogueImage> catalogue) : FakeBridge() {
    std::lock_guard lock(state_->mu);
    state_->images = json::array();
    state_->name_of.clear();
    state_->image_present.clear();
    state_->checks_images = true;
    for (auto& image : catalogue) {
        // A record that is not JSON throws here. The object counts as constructed once the
        // delegated constructor has returned, so the destructor still runs and stops the server.
        json record = json::parse(image.record);
        state_->name_of[record.value("id", "")] = image.name;
        state_->image_present[image.name] = false;
        state_->images.push_back(std::move(record));
    }
}

FakeBridge::~FakeBridge() {
    if (state_->server) state_->server->stop();
}

void FakeBridge::set_scenario(std::string s) {
    std::lock_guard lock(state_->mu);
    state_->scenario = std::move(s);
}
void FakeBridge::set_answer(std::string a) {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(a);
}
void FakeBridge::set_log(std::string path) {
    std::lock_guard lock(state_->mu);
    state_->log = std::move(path);
}
// The clock is called with mu held, in add_silo and in handle. The mutex is not recursive, so a
// clock that called back into the bridge would deadlock.
void FakeBridge::set_clock(std::function<std::string()> now) {
    std::lock_guard lock(state_->mu);
    state_->clock = std::move(now);
}
void FakeBridge::set_ports(std::function<SiloPorts(const std::string& id)> assign,
                           std::function<void(const std::string& id)> release) {
    std::lock_guard lock(state_->mu);
    state_->assign_ports = std::move(assign);
    state_->release_ports = std::move(release);
}
void FakeBridge::add_silo(const std::string& create_request_json) {
    const json req = json::parse(create_request_json);
    std::lock_guard lock(state_->mu);
    const std::string id = req.value("workspace_id", "");
    // Overwrites a silo that already has this id, where CreateWorkspace would refuse it.
    state_->silos[id] = new_silo(id, req, state_->clock ? state_->clock() : kFixedTime);
}
std::vector<std::string> FakeBridge::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}
int FakeBridge::connections() const {
    std::lock_guard lock(state_->mu);
    return state_->connections;
}

void FakeBridge::handle(int fd) {
    TcpServer& server = *state_->server;
    std::string scenario;
    {
        std::lock_guard lock(state_->mu);
        ++state_->connections;
        // Taken once per connection: a set_scenario during a request changes only the connections
        // that come after it.
        scenario = state_->scenario;
    }
    // Such a connection shows in connections() but leaves nothing in requests(), because the line
    // is never read.
    if (scenario == "hang") {
        while (!server.stopping()) server.wait_readable(-1, 100);
        return;
    }
    std::string line;
    bool got = server.read_line(fd, line);
    {
        std::lock_guard lock(state_->mu);
        if (got) {
            // Recorded before the scenario is acted on, so a request that is closed on or left in
            // silence is still listed, and a client that has its answer finds its request here.
            // The lock also keeps the log's lines whole and in the same order.
            state_->requests.push_back(line);
            if (!state_->log.empty()) std::ofstream(state_->log, std::ios::app) << line << "\n";
        }
    }
    if (!got || scenario == "close") return;
    if (scenario == "silence") {
        while (!server.stopping()) {
            char c;
            // A recv of 0 means the client has closed, which ends the wait early; further bytes
            // from it are dropped one at a time.
            if (server.wait_readable(fd, 100) && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return;
        }
        return;
    }

    std::string out;
    if (scenario == "fixed") {
        std::lock_guard lock(state_->mu);
        out = state_->answer;
    } else if (scenario == "ok-missing") {
        out = R"({"error":"x"})";
    } else if (scenario == "ok-null") {
        out = R"({"ok":null})";
    } else if (scenario == "ok-false") {
        out = R"({"ok":false})";
    } else if (scenario == "ok-false-empty") {
        out = R"({"ok":false,"error":""})";
    } else if (scenario == "overlong") {
        // The padding alone is 262144 bytes, so the JSON around it takes the whole answer past
        // that size.
        out = R"({"ok":true,"error":")" + std::string(262144, 'a') + R"("})";
    } else if (scenario == "non-utf8") {
        out = "{\"ok\":true,\"error\":\"\xff\"}";
    } else {
        // With exceptions off, a malformed line gives a discarded value, which is refused below
        // like any other non-object.
        json req = json::parse(line, nullptr, false);
        json ans;
        if (req.is_discarded() || !req.is_object()) {
            ans = refuse("request is not a JSON object");
        } else {
            // Held for the whole dispatch, because the iterator and the references into the maps
            // are used until the answer is built.
            std::lock_guard lock(state_->mu);
            const std::string now = state_->clock ? state_->clock() : kFixedTime;
            std::string method = req.value("method", "");
            std::string id = req.value("workspace_id", "");
            auto it = state_->silos.find(id);
            bool known = it != state_->silos.end();
            // The place in the map's order, which goes by id and not by age: with silos "a" and
            // "c", "c" is at 1, and creating "b" moves it to 2. Meaningful only for a known silo.
            auto index = [&] { return static_cast<int>(std::distance(state_->silos.begin(), it)); };
            // Must come before the later Status branch: without an id it lists every silo, with
            // one it looks up that silo and may refuse.
            if (method == "Status" && !req.contains("workspace_id")) {
                ans = {{"ok", true}, {"workspaces", json::array()}};
                for (const auto& entry : state_->silos) ans["workspaces"].push_back(entry.second);
            } else if (method == "CreateWorkspace") {
                // The number is used up even when the create is then refused. If "silo-1" was
                // added by hand, the first create without an id is refused and the next one makes
                // "silo-2".
                if (id.empty()) id = "silo-" + std::to_string(++state_->created);
                const std::string image_id = req.value("image_id", "");
                const auto image = state_->name_of.find(image_id);
                // Looks the id up afresh, since the earlier lookup was made before an id could be
                // generated.
                if (state_->silos.count(id)) {
                    ans = refuse("workspace already exists");
                } else if (state_->checks_images && image == state_->name_of.end()) {
                    ans = refuse("unknown image " + image_id);
                } else if (state_->checks_images && !state_->image_present[image->second]) {
                    ans = refuse("image-missing:" + image->second + " the image " + image_id + " is not loaded");
                } else {
                    state_->silos[id] = new_silo(id, req, now);
                    ans = {{"ok", true}, {"workspace", state_->silos[id]}};
                }
            } else if (method == "ListImages") {
                ans = {{"ok", true}, {"images", state_->images}};
            } else if (method == "ListImageStates") {
                ans = {{"ok", true}, {"image_states", json::array()}};
                for (auto& [name, present] : state_->image_present)
                    ans["image_states"].push_back({{"name", name},
                                                   {"image", "quarnvale/" + name + ":latest"},
                                                   {"present", present},
                                                   {"id", name}});
            } else if (method == "LoadImage") {
                const std::string name = req.value("image_name", "");
                // Without a catalogue of its own the bridge accepts any name, and a new one then
                // appears in ListImageStates as present.
                if (state_->checks_images && !state_->image_present.count(name)) {
                    ans = refuse("unknown image " + name);
                } else {
                    state_->image_present[name] = true;
                    ans = {{"ok", true}, {"loaded", true}};
                }
            } else if (method == "RunRedTeam") {
                // The run finishes at once, so there is no state between "not_run" and "passed"
                // for a client to see.
                state_->red_team = {{"state", "passed"}, {"finished_at", now}, {"detail", "all checks passed"}};
                ans = {{"ok", true}};
            } else if (method == "RedTeamStatus") {
                ans = {{"ok", true}, {"red_team", state_->red_team}};
            } else if (method == "Status" || method == "StartWorkspace" || method == "StopWorkspace" ||
                       method == "RecoverWorkspace" || method == "DestroyWorkspace" ||
                       method == "UpdateWorkspaceSecrets") {
                if (!known) {
                    ans = refuse("workspace not found");
                } else {
                    json& s = it->second;
                    // Reading a silo leaves its time alone; any other method in this branch counts
                    // as a change, even a stop of a stopped silo.
                    if (method != "Status") s["updated_at"] = now;
                    if (method == "StartWorkspace" || method == "RecoverWorkspace") {
                        s["status"] = "running";
                        // The silo at place 2 gets 6202 and 6115. The terminal port wraps after 19
                        // places, so place 20 gets 6220 and 6114. An assigner, when set, replaces
                        // both.
                        SiloPorts ports{6200 + index(), 6113 + index() % 19};
                        if (state_->assign_ports) ports = state_->assign_ports(id);
                        s["viewer_port"] = ports.viewer;
                        s["terminal_port"] = ports.terminal;
                    } else if (method == "StopWorkspace") {
                        s["status"] = "stopped";
                        s["viewer_port"] = 0;
                        s["terminal_port"] = 0;
                        if (state_->release_ports) state_->release_ports(id);
                    } else if (method == "UpdateWorkspaceSecrets") {
                        // Additions come first and removals second, so a key named in both ends up
                        // absent: from [A], setting B and clearing B leaves [A]. A key that is
                        // already listed is not added twice.
                        std::vector<std::string> names = s["secret_names"].get<std::vector<std::string>>();
                        const json secrets = req.value("secrets", json::object());
                        for (auto si = secrets.begin(); si != secrets.end(); ++si)
                            if (std::find(names.begin(), names.end(), si.key()) == names.end()) names.push_back(si.key());
                        const json cleared = req.value("clear_secrets", json::array());
                        for (const auto& k : cleared)
                            names.erase(std::remove(names.begin(), names.end(), k.get<std::string>()), names.end());
                        s["secret_names"] = names;
                    }
                    // Kept apart from the other methods because the erase ends the life of the
                    // record that s refers to, so this answer cannot carry it.
                    if (method == "DestroyWorkspace") {
                        if (state_->release_ports) state_->release_ports(id);
                        state_->silos.erase(it);
                        ans = {{"ok", true}};
                    } else {
                        ans = {{"ok", true}, {"workspace", s}};
                    }
                }
            } else {
                ans = refuse("unknown method " + method);
            }
        }
        out = ans.dump();
    }
    // Sent after the lock is released, so a client that is slow to read does not hold up other
    // connections or the test's own calls.
    TcpServer::write_all(fd, out);
}

}  // namespace qv::peers
