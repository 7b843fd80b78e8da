// The Windows half of the scripted services: each is qv-scripted-service of the Linux side, and
// each call goes to it over its control line.
#include "scripted_services.hpp"

#include "support.hpp"

namespace qv::test {

namespace {

// The service name must be one that the program's main() accepts, "policy" or "bridge".
std::unique_ptr<peers::PeerProgram> start(const char* service) {
    return std::make_unique<peers::PeerProgram>(std::vector<std::string>{QV_SCRIPTED_SERVICE_PATH, "--service", service});
}

}  // namespace

ScriptedPolicy::ScriptedPolicy() : program_(start("policy")) {}
ScriptedPolicy::~ScriptedPolicy() = default;
// The file is opened by the program on the Linux side, so the path is converted to the form used
// there.
void ScriptedPolicy::set_log(std::string path) { program_->call("set_log", {channel::testing::for_linux(path)}); }
void ScriptedPolicy::answer(const std::string& key, int status, std::string body) {
    // Arguments travel as strings and are read by position: key, status, body. The far side turns
    // the status back into a number.
    program_->call("answer", {key, std::to_string(status), body});
}
void ScriptedPolicy::set_pending(std::string json_array) { program_->call("set_pending", {json_array}); }
std::vector<std::string> ScriptedPolicy::calls() const { return program_->call("calls"); }

ScriptedBridge::ScriptedBridge() : program_(start("bridge")) {}
ScriptedBridge::~ScriptedBridge() = default;
void ScriptedBridge::set_log(std::string path) { program_->call("set_log", {channel::testing::for_linux(path)}); }
void ScriptedBridge::answer(const std::string& method, std::string json) { answers(method, {std::move(json)}); }
void ScriptedBridge::answers(const std::string& method, std::vector<std::string> json) {
    // The method goes in front because the far side takes the first argument as the method and the
    // rest as its answers.
    json.insert(json.begin(), method);
    program_->call("answers", json);
}
std::vector<std::string> ScriptedBridge::calls() const { return program_->call("calls"); }

}  // namespace qv::test
