// The Windows half of the fake policy service, for the test programs under wine: the service is
// qv-fake-policy of the Linux side (built there from the same sources), and each call of the
// fixture goes to it over its control line.
#include <stdexcept>

#include "fake_policy.hpp"
#include "peer_program_win.hpp"

namespace qv::peers {

struct FakePolicy::State {
    PeerProgram program;
};

// Scenario and port go on the command line, so they hold from the program's start. port_ is then
// what the program reports, not the argument.
FakePolicy::FakePolicy(std::string scenario, std::uint16_t port)
    : state_(new State{PeerProgram({QV_FAKE_POLICY_PATH, "--scenario", scenario, "--port", std::to_string(port)})}) {
    port_ = state_->program.port();
}

FakePolicy::~FakePolicy() = default;

// A setter is one call by name with its values as text; the name and the positions must match a
// branch of call() in fake_policy_main.cpp, and the empty answer is dropped.
void FakePolicy::set_scenario(std::string scenario) { state_->program.call("set_scenario", {scenario}); }
void FakePolicy::set_raw_answer(std::string bytes) { state_->program.call("set_raw_answer", {bytes}); }
void FakePolicy::set_slow_piece(std::size_t bytes) { state_->program.call("set_slow_piece", {std::to_string(bytes)}); }
void FakePolicy::set_slow_delay(std::chrono::milliseconds delay) {
    // Sent as a bare count of milliseconds: 2 s passed in goes out as "2000".
    state_->program.call("set_slow_delay", {std::to_string(delay.count())});
}
void FakePolicy::set_csrf_page(std::string page) { state_->program.call("set_csrf_page", {page}); }
void FakePolicy::set_expected_csrf(std::string token) { state_->program.call("set_expected_csrf", {token}); }
void FakePolicy::set_expected_operator_token(std::optional<std::string> token) {
    // No token is an empty list and an empty token is a list of one empty string, so the other
    // side can tell them apart.
    state_->program.call("set_expected_operator_token", token ? std::vector<std::string>{*token} : std::vector<std::string>{});
}
void FakePolicy::set_chunked(bool chunked) { state_->program.call("set_chunked", {chunked ? "1" : "0"}); }
void FakePolicy::set_per_silo_status(int status) { state_->program.call("set_per_silo_status", {std::to_string(status)}); }
void FakePolicy::force_answer(int status, std::string body, std::string content_type) {
    state_->program.call("force_answer", {std::to_string(status), body, content_type});
}
void FakePolicy::set_pending_json(std::string json) { state_->program.call("set_pending_json", {json}); }
void FakePolicy::set_audit_json(std::string json) { state_->program.call("set_audit_json", {json}); }

std::vector<std::string> FakePolicy::raw_requests() const { return state_->program.call("raw_requests"); }

namespace {

// Rebuilds a map from the alternating keys and values that flatten() sends: a, 1, b, 2 gives {a:
// 1, b: 2}.
std::map<std::string, std::string> pairs(const std::vector<std::string>& flat) {
    // With an odd size the last step would read past the end: for 3 entries, i = 2 would take
    // flat[3].
    if (flat.size() % 2) throw std::runtime_error("qv-fake-policy: an odd list of pairs");
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < flat.size(); i += 2) out[flat[i]] = flat[i + 1];
    return out;
}

}  // namespace

// Asks the program anew at each call; the map is a copy that later changes there do not reach.
std::map<std::string, std::string> FakePolicy::defaults() const { return pairs(state_->program.call("defaults")); }
std::map<std::string, std::string> FakePolicy::allowlists() const { return pairs(state_->program.call("allowlists")); }

}  // namespace qv::peers
