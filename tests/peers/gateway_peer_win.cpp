// The Windows half of the fake gateway fixture, for the test programs under wine: the gateway is a
// Node program of the Linux side, started through the test support's Linux-side child process
// (tests/channel/support_win.cpp), whose input ends when the fixture or the test program does. The
// control calls go through the Linux side's curl.
#include <filesystem>
#include <cstdio>
#include <stdexcept>

#include "gateway_peer.hpp"
#include "support.hpp"

namespace qv::peers {

namespace fs = std::filesystem;
using channel::testing::Subprocess;

namespace {

constexpr int kReadyTimeoutMs = 60000;

}  // namespace

GatewayPeer::GatewayPeer(Options options) : dir_(channel::testing::temp_dir()) {
    std::vector<std::string> argv = {"node", QV_FAKE_GATEWAY_SCRIPT, "--dir", dir_, "--port",
                                     std::to_string(options.port), "--world", options.world};
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    auto child = std::make_shared<Subprocess>(argv);
    child_ = child;
    const auto line = child->read_line(kReadyTimeoutMs);
    if (!line) {
        stop();
        throw std::runtime_error("gateway peer: no ready line in time (see its standard error)");
    }
    try {
        take_ready_line(*line);
    } catch (...) {
        stop();
        throw;
    }
}

GatewayPeer::~GatewayPeer() { stop(); }

void GatewayPeer::stop() {
    if (auto child = std::static_pointer_cast<Subprocess>(child_)) {
        // The gateway exits when its input ends; the child's own end makes sure.
        child->close_stdin();
        child->wait(2000);
    }
    child_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string GatewayPeer::call(const char* method, const std::string& path, const std::string& body) const {
    Subprocess curl({"curl", "-sS", "--connect-timeout", "10", "--max-time", "30", "-X", method, "-H",
                     "content-type: application/json", "--data-binary", body, "-w", "\n%{http_code}", control_ + path});
    std::vector<std::string> lines;
    while (auto line = curl.read_line(60000)) lines.push_back(*line);
    if (curl.wait(10000) != 0 || lines.empty()) throw std::runtime_error("gateway peer: control " + path + " unreachable");
    const std::string status = lines.back();
    lines.pop_back();
    std::string answer;
    for (std::size_t i = 0; i < lines.size(); ++i) answer += (i ? "\n" : "") + lines[i];
    if (status != "200") throw std::runtime_error("gateway peer: control " + path + " answered " + status + ": " + answer);
    return answer;
}

}  // namespace qv::peers
