// Command bodies that record each call (name and decoded arguments) and answer what a test scripts.
#pragma once

#include "commands/bodies.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::commands::testing {

// One record per body call, kept in the order in which the calls took the recorder's lock, which
// need not be the order in which they started when several threads call at once.
struct Call {
    std::string name;
    // Arguments are joined by single spaces in parameter order, and the text is empty for a
    // command that takes none. For example, decide_request with "r1" and an AllowFor of 60 seconds
    // gives 'r1' allow_for 60.
    std::string args;  // decoded arguments, rendered for comparison
    // The thread that ran the body, so a test can compare it with its own thread id.
    std::thread::id thread;
    // Null except for the two image download commands. The record shares ownership, so a handle
    // stays alive as long as the recorder or a copy from calls() holds it.
    std::shared_ptr<AppHandle> app;
};

// The quotes make an empty string visible as '' and show where a value with spaces begins and
// ends. Quotes inside the value are not escaped.
inline std::string render(const std::string& s) { return "'" + s + "'"; }
// The elements "a" and "b" give ['a','b'], and an empty list gives [].
inline std::string render(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += render(v[i]);
    }
    return out + "]";
}
// Keys are written bare and values go through render. Entries follow the map's own iteration
// order, and an empty map gives {}.
inline std::string render(const StringMap& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        out += (first ? "" : ",") + k + "=" + render(v);
        first = false;
    }
    return out + "}";
}
// The seconds are rendered for AllowFor alone; the other kinds ignore the field.
inline std::string render(const Approval& a) {
    switch (a.kind) {
        case Approval::Kind::AllowOnce: return "allow_once";
        case Approval::Kind::AllowFor: return "allow_for " + std::to_string(a.seconds);
        case Approval::Kind::AllowPermanent: return "allow_permanent";
        case Approval::Kind::Deny: return "deny";
    }
    // Reached only when kind holds a value outside the cases above. Having no default label lets a
    // compiler warn when a new enumerator is left out.
    return "?";
}

// Every override renders its arguments and passes them to hit with its command name, so recording,
// locking and scripted answers live in one place. A new override should do the same.
class RecordingBodies : public CommandBodies {
public:
    using Script = std::function<Answer()>;

    // The name must equal the text the override passes to hit, or the script never runs. A second
    // script for a name replaces the first, and a call already under way keeps the one it copied.
    void script(const std::string& name, Script s) {
        std::lock_guard lock(mutex_);
        scripts_[name] = std::move(s);
    }
    // Returns a copy taken under the lock, so a test can walk it while other threads go on
    // recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    Answer diagnostics() override { return hit("diagnostics", ""); }
    Answer list_silos() override { return hit("list_silos", ""); }
    Answer list_images() override { return hit("list_images", ""); }
    // The order here is fixed by this expression: id, egress policy, image id, variables, secrets,
    // destinations. Expected strings in tests depend on it.
    Answer create_silo(CreateSiloArgs a) override {
        return hit("create_silo", render(a.id) + " " + render(a.egress_policy) + " " + render(a.image_id) + " " +
                                      render(a.variables) + " " + render(a.secrets) + " " + render(a.allowed_destinations));
    }
    Answer start_silo(std::string id) override { return hit("start_silo", render(id)); }
    Answer stop_silo(std::string id) override { return hit("stop_silo", render(id)); }
    Answer restart_silo(std::string id) override { return hit("restart_silo", render(id)); }
    Answer recover_silo(std::string id) override { return hit("recover_silo", render(id)); }
    Answer destroy_silo(std::string id) override { return hit("destroy_silo", render(id)); }
    Answer list_network_requests() override { return hit("list_network_requests", ""); }
    Answer list_network_audit() override { return hit("list_network_audit", ""); }
    Answer decide_request(std::string r, Approval d) override { return hit("decide_request", render(r) + " " + render(d)); }
    Answer deny_request(std::string r) override { return hit("deny_request", render(r)); }
    Answer clear_silo_requests(std::string id) override { return hit("clear_silo_requests", render(id)); }
    Answer replace_silo_secret(std::string id, std::string n, std::string v) override {
        return hit("replace_silo_secret", render(id) + " " + render(n) + " " + render(v));
    }
    Answer clear_silo_secret(std::string id, std::string n) override {
        return hit("clear_silo_secret", render(id) + " " + render(n));
    }
    Answer open_viewer(std::string id) override { return hit("open_viewer", render(id)); }
    Answer open_terminal(std::string id) override { return hit("open_terminal", render(id)); }
    Answer terminal_ws_url(std::string id) override { return hit("terminal_ws_url", render(id)); }
    Answer ensure_runtime() override { return hit("ensure_runtime", ""); }
    Answer runtime_facts() override { return hit("runtime_facts", ""); }
    Answer setup_status() override { return hit("setup_status", ""); }
    Answer setup_uninstall() override { return hit("setup_uninstall", ""); }
    Answer setup_fetch_token() override { return hit("setup_fetch_token", ""); }
    Answer refetch_operator_token() override { return hit("refetch_operator_token", ""); }
    Answer reveal_operator_token() override { return hit("reveal_operator_token", ""); }
    Answer save_operator_token(std::string t) override { return hit("save_operator_token", render(t)); }
    Answer silo_images_status() override { return hit("silo_images_status", ""); }
    // The handle goes into its own field, as a pointer has no stable text to compare.
    Answer silo_images_download(std::shared_ptr<AppHandle> app, std::vector<std::string> names) override {
        return hit("silo_images_download", render(names), app);
    }
    Answer silo_images_download_latest(std::shared_ptr<AppHandle> app) override {
        return hit("silo_images_download_latest", "", app);
    }
    Answer red_team_status() override { return hit("red_team_status", ""); }
    Answer red_team_run() override { return hit("red_team_run", ""); }
    Answer list_runtimes() override { return hit("list_runtimes", ""); }
    Answer add_remote_runtime(std::string a, std::string f, std::string c) override {
        return hit("add_remote_runtime", render(a) + " " + render(f) + " " + render(c));
    }
    Answer remove_remote_runtime(std::string id) override { return hit("remove_remote_runtime", render(id)); }
    Answer set_active_runtime(std::string t) override { return hit("set_active_runtime", render(t)); }
    Answer pair_test(std::string id) override { return hit("pair_test", render(id)); }

private:
    Answer hit(const std::string& name, std::string args, std::shared_ptr<AppHandle> app = nullptr) {
        Script s;
        {
            // The lock ends with this block, before the script runs. A script may therefore block,
            // or call script() or calls() on this object, without deadlocking on the non-recursive
            // mutex.
            std::lock_guard lock(mutex_);
            // Recorded before answering, so the call is visible while its script still waits, and
            // remains recorded if the script throws.
            calls_.push_back(Call{name, std::move(args), std::this_thread::get_id(), std::move(app)});
            auto it = scripts_.find(name);
            // Copied, so that replacing the entry from another thread cannot destroy a function
            // that is running.
            if (it != scripts_.end()) s = it->second;
        }
        if (s) return s();
        // Without a script the answer carries the command's name, which shows which body was
        // reached.
        return Answer::string(name);
    }

    // Guards both containers below; mutable so that the const calls() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<Call> calls_;
};

}  // namespace qv::commands::testing
