// The Windows half of the fake workspace bridge, for the test programs under wine: the bridge is
// qv-fake-bridge of the Linux side (built there from the same sources), and each call of the
// fixture goes to it over its control line. A catalogue, a log file and a clock stay with the
// in-process fixture: no program under wine asks for them.
#include "fake_bridge.hpp"
#include "peer_program_win.hpp"

namespace qv::peers {

struct FakeBridge::State {
    PeerProgram program;
};

FakeBridge::FakeBridge(std::string scenario, std::string host, std::uint16_t port)
    : state_(new State{PeerProgram({QV_FAKE_BRIDGE_PATH, "--scenario", scenario, "--host", host, "--port",
                                    std::to_string(port)})}),
      host_(std::move(host)) {
    port_ = state_->program.port();
}

FakeBridge::~FakeBridge() = default;

void FakeBridge::set_scenario(std::string scenario) { state_->program.call("set_scenario", {scenario}); }
void FakeBridge::set_answer(std::string answer) { state_->program.call("set_answer", {answer}); }
void FakeBridge::add_silo(const std::string& create_request_json) { state_->program.call("add_silo", {create_request_json}); }
std::vector<std::string> FakeBridge::requests() const { return state_->program.call("requests"); }
int FakeBridge::connections() const { return std::stoi(state_->program.call("connections").at(0)); }

}  // namespace qv::peers
