/*
 * Runs a peer program as a child process and turns a call into one encoded line written to it and
 * one answer line read back. Construction succeeds only after the child has printed a usable port,
 * and destruction closes the child's input before waiting for it to end.
 */
#include "peer_program_win.hpp"

#include <stdexcept>

#include "peer_control.hpp"
#include "support.hpp"

namespace qv::peers {

namespace {

// Safety deadlines only: a peer on loopback answers at once.
constexpr int kStartTimeoutMs = 30000;
constexpr int kCallTimeoutMs = 30000;

}  // namespace

PeerProgram::PeerProgram(std::vector<std::string> argv) : name_(argv.empty() ? "" : argv[0]) {
    argv.insert(argv.end(), {"--print-port", "--control"});
    child_ = std::make_unique<channel::testing::Subprocess>(argv);
    const auto line = child_->read_line(kStartTimeoutMs);
    int port = 0;
    try {
        if (line) port = std::stoi(*line);
    } catch (const std::exception&) {
    }
    // No line, or text that is no number, leaves port at 0, so this one check covers them too.
    if (port <= 0 || port > 65535) throw std::runtime_error(name_ + ": no port line (see its standard error)");
    port_ = static_cast<std::uint16_t>(port);
}

PeerProgram::~PeerProgram() {
    // The peer ends with its input; the child's own end makes sure.
    child_->close_stdin();
    child_->wait(5000);
}

std::vector<std::string> PeerProgram::call(const std::string& name, const std::vector<std::string>& args) const {
    std::vector<std::string> words{name};
    words.insert(words.end(), args.begin(), args.end());
    // Held across both the write and the read: answers carry no call id, so two threads' exchanges
    // must not interleave.
    std::lock_guard<std::mutex> lock(mu_);
    if (!child_->write_line(control::encode(words))) throw std::runtime_error(name_ + ": gone before " + name);
    const auto line = child_->read_line(kCallTimeoutMs);
    if (!line) throw std::runtime_error(name_ + ": no answer to " + name);
    auto answer = control::decode(*line);
    if (answer.empty() || (answer[0] != "ok" && answer[0] != "error"))
        throw std::runtime_error(name_ + ": no answer to " + name);
    if (answer[0] == "error") throw std::runtime_error(name_ + ": " + name + ": " + (answer.size() > 1 ? answer[1] : ""));
    // An answer of ok, a, b is returned as a, b; a bare ok gives an empty list.
    answer.erase(answer.begin());
    return answer;
}

}  // namespace qv::peers
