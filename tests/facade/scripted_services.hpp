#pragma once
// Scripted stand-ins for the local services, for call-order tests.
//
// A scripted policy service for call-order tests: every request is logged as "METHOD /path" (to
// memory and, when set, appended to a file that the fake bridge writes to as well, so that the
// order across both services can be read back), and answered by the first rule whose
// "METHOD /path" matches; GET / always answers the CSRF page.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include "peer_program_win.hpp"
#else
#include "tcp_server.hpp"
#endif

// On Windows (under wine) each is qv-scripted-service of the Linux side, built there from this
// source, and the calls go to it over its control line (tests/peers/peer_control.hpp); the log is
// then a file that both sides reach (a folder of the Z: drive).
namespace qv::test {

class ScriptedPolicy {
public:
    struct Answer {
        int status = 200;
        std::string body = "{}";
    };

    ScriptedPolicy();
    ~ScriptedPolicy();

    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    void set_log(std::string path);
    // "GET /requests", "POST /workspace-allowlists/alpha", ...
    void answer(const std::string& method_and_path, int status, std::string body);
    // The pending list served at GET /requests; POST /requests/<id> answers that request decided.
    void set_pending(std::string json_array);
    std::vector<std::string> calls() const;

private:
#ifdef _WIN32
    std::uint16_t port() const { return program_->port(); }
    std::unique_ptr<peers::PeerProgram> program_;
#else
    std::uint16_t port() const { return server_->port(); }
    void handle(int fd);

    mutable std::mutex mu_;
    std::map<std::string, Answer> rules_;
    std::string pending_ = "[]";
    std::vector<std::string> calls_;
    std::string log_;
    std::unique_ptr<peers::TcpServer> server_;
#endif
};

// A scripted workspace bridge: each request line is logged as "bridge <method>[ <workspace_id>]"
// and answered with the text set for its method (by default {"ok":true}).
class ScriptedBridge {
public:
    ScriptedBridge();
    ~ScriptedBridge();
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    void set_log(std::string path);
    void answer(const std::string& method, std::string json);
    // Answers for one method in turn; the last one repeats.
    void answers(const std::string& method, std::vector<std::string> json);
    std::vector<std::string> calls() const;

private:
#ifdef _WIN32
    std::uint16_t port() const { return program_->port(); }
    std::unique_ptr<peers::PeerProgram> program_;
#else
    std::uint16_t port() const { return server_->port(); }
    void handle(int fd);
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>> rules_;
    std::map<std::string, std::size_t> served_;
    std::vector<std::string> calls_;
    std::string log_;
    std::unique_ptr<peers::TcpServer> server_;
#endif
};

// A silo record of the bridge's JSON form.
std::string silo_json(const std::string& id, const std::string& status, int viewer_port = 0, int terminal_port = 0,
                      const std::string& egress = "deny");
// {"ok":true,"workspace":<silo>}
std::string workspace_answer(const std::string& silo);
// {"ok":true,"workspaces":[...]}
std::string workspaces_answer(const std::vector<std::string>& silos);

// A pending request of the policy service's JSON form.
std::string pending_json(const std::string& request_id, const std::string& silo);

}  // namespace qv::test
