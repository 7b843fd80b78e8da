#pragma once
// A fake policy service: a real HTTP/1.1 server (cpp-httplib) behind a recording front that
// keeps the exact bytes of every request, so tests can assert what went over the wire.
//
// In process:
//   qv::peers::FakePolicy policy;                        // scenario "normal" on a free port
//   policy.set_expected_operator_token("tok");           // 401 without it or with another one
//   auto client = qv::policy::new_policy_client(policy.address());
//   policy.raw_requests();                               // one string per connection
//
// Standalone (serves until killed, or with --control until its input ends, taking the calls of
// this class's Windows half there):
//   qv-fake-policy --port 0 --print-port [--scenario S] [--token TOKEN] [--chunked]
//                  [--per-silo-status 204] [--raw-answer TEXT] [--csrf-page TEXT] [--control]
//
// Scenarios:
//   normal   GET / (a page with `const csrf = "<token>"`), GET /requests (the undecided
//            ones), GET /audit, POST /requests/<id> (decides a request and appends a history
//            entry: action "decision", decision "allow" or "deny", expiry for allow_for),
//            POST and DELETE
//            /workspace-defaults/<silo> and /workspace-allowlists/<silo>. State-changing
//            requests need the CSRF header (403 otherwise). Knobs: set_csrf_page,
//            set_chunked (JSON answers chunked), set_per_silo_status (200 or 204),
//            force_answer (every request but GET / gets that status and body).
//   raw      every connection gets the bytes of set_raw_answer, then is closed
//   slow     like raw, written in pieces of set_slow_piece bytes, set_slow_delay apart
//   hang     reads the request and never answers
//   refused  nothing listens on the port
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::peers {

class FakePolicy {
public:
    static constexpr const char* kDefaultCsrf = "csrf-token-1";

    explicit FakePolicy(std::string scenario = "normal", std::uint16_t port = 0);
    ~FakePolicy();
    FakePolicy(const FakePolicy&) = delete;
    FakePolicy& operator=(const FakePolicy&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    void set_scenario(std::string scenario);
    void set_raw_answer(std::string bytes);
    void set_slow_piece(std::size_t bytes);
    void set_slow_delay(std::chrono::milliseconds delay);
    void set_csrf_page(std::string page);
    void set_expected_csrf(std::string token);
    void set_expected_operator_token(std::optional<std::string> token);
    void set_chunked(bool chunked);
    void set_per_silo_status(int status);
    void force_answer(int status, std::string body, std::string content_type = "application/json");
    // The requests the service holds (GET /requests lists those whose status is "pending")
    // and the history served at /audit, each a JSON array.
    void set_pending_json(std::string json);
    void set_audit_json(std::string json);

    std::vector<std::string> raw_requests() const;
    // Per-silo state as the service holds it: silo -> "pending"/"allow", silo -> JSON array.
    std::map<std::string, std::string> defaults() const;
    std::map<std::string, std::string> allowlists() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace qv::peers
