/*
 * Runs two small TCP servers on loopback that answer with text a test has set. Each connection
 * goes to handle(), which reads one request, records it, picks an answer and writes it back. The
 * setters and handle() share the rules, the call list and the log path, and touch them under mu_.
 * The answer is picked when the request arrives, so a test sets it before the client calls.
 */
#include "scripted_services.hpp"

#include <sys/socket.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace qv::test {

// Port 0 lets the system choose a free port, which address() reports. server_ is the last member,
// so the state handle() uses is built before it.
ScriptedPolicy::ScriptedPolicy()
    : server_(std::make_unique<peers::TcpServer>("127.0.0.1", 0, [this](int fd) { handle(fd); })) {}

ScriptedPolicy::~ScriptedPolicy() { server_->stop(); }

void ScriptedPolicy::set_log(std::string path) {
    std::lock_guard lock(mu_);
    log_ = std::move(path);
}

void ScriptedPolicy::answer(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    rules_[key] = Answer{status, std::move(body)};
}

void ScriptedPolicy::set_pending(std::string json_array) {
    std::lock_guard lock(mu_);
    pending_ = std::move(json_array);
}

std::vector<std::string> ScriptedPolicy::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void ScriptedPolicy::handle(int fd) {
    std::string in;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
        // Done once the blank line and the announced body are in: a header end at 60 and a length
        // of 12 need 76 bytes. Without a Content-Length, want stays 0.
        if (header_end != std::string::npos && in.size() >= header_end + 4 + want) break;
        if (!server_->wait_readable(fd, 5000)) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
        // The search covers all bytes so far, because the blank line may be split between two
        // reads.
        if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
            auto at = in.find("Content-Length: ");
            if (at != std::string::npos && at < header_end) want = std::stoul(in.substr(at + 16));
        }
    }
    const std::string first = in.substr(0, in.find("\r\n"));
    // Cutting at the last space drops the version: "GET /requests HTTP/1.1" becomes "GET
    // /requests".
    const std::string key = first.substr(0, first.rfind(' '));  // "METHOD /path"
    Answer reply;
    {
        std::lock_guard lock(mu_);
        // Answered ahead of the log and the rules, so the page fetch is missing from calls() and a
        // rule for "GET /" has no effect.
        if (key == "GET /") {
            reply = {200, "<script>const csrf = \"csrf-1\";</script>"};
        } else {
            const std::string body = in.substr(header_end + 4);
            const std::string entry = body.empty() ? key : key + " " + body;
            calls_.push_back(entry);
            // The file is opened and closed for each entry, so the line is written out before the
            // client gets its answer.
            if (!log_.empty()) std::ofstream(log_, std::ios::app) << "policy " << entry << "\n";
            if (auto it = rules_.find(key); it != rules_.end()) {
                reply = it->second;
            } else if (key == "GET /requests") {
                reply = {200, pending_};
            } else if (key.rfind("POST /requests/", 0) == 0) {
                const std::string id = key.substr(15);
                // Each p is a copy, so pending_ still lists the request as pending afterwards. An
                // id that is not listed gets the default 200 and {}.
                for (auto p : nlohmann::json::parse(pending_)) {
                    if (p["request_id"] == id) {
                        p["status"] = "decided";
                        p["decision"] = "deny";
                        reply = {200, p.dump()};
                    }
                }
            }
        }
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    peers::TcpServer::write_all(fd, out);
}

ScriptedBridge::ScriptedBridge()
    : server_(std::make_unique<peers::TcpServer>("127.0.0.1", 0, [this](int fd) { handle(fd); })) {}

ScriptedBridge::~ScriptedBridge() { server_->stop(); }

void ScriptedBridge::set_log(std::string path) {
    std::lock_guard lock(mu_);
    log_ = std::move(path);
}

void ScriptedBridge::answer(const std::string& method, std::string json) { answers(method, {std::move(json)}); }

void ScriptedBridge::answers(const std::string& method, std::vector<std::string> json) {
    std::lock_guard lock(mu_);
    rules_[method] = std::move(json);
    // Starting the count again makes a new list begin at its first answer.
    served_[method] = 0;
}

std::vector<std::string> ScriptedBridge::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

void ScriptedBridge::handle(int fd) {
    std::string line;
    if (!server_->read_line(fd, line)) return;
    // With exceptions off, malformed JSON gives a value that is not an object; it is logged with
    // an empty method.
    auto request = nlohmann::json::parse(line, nullptr, false);
    const std::string method = request.is_object() ? request.value("method", "") : "";
    std::string entry = "bridge " + method;
    if (request.is_object() && request.contains("workspace_id")) {
        entry += ' ';
        entry += request.value("workspace_id", "");
    }
    std::string out = R"({"ok":true})";
    {
        std::lock_guard lock(mu_);
        calls_.push_back(entry);
        if (!log_.empty()) std::ofstream(log_, std::ios::app) << entry << "\n";
        if (auto it = rules_.find(method); it != rules_.end() && !it->second.empty()) {
            std::size_t& n = served_[method];
            // The index stops at the last answer: with two set, calls one to four get 0, 1, 1, 1.
            out = it->second[std::min(n, it->second.size() - 1)];
            ++n;
        }
    }
    peers::TcpServer::write_all(fd, out);
}

}  // namespace qv::test
