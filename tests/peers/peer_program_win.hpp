#pragma once
// A peer program of the Linux side, driven over its control line (peer_control.hpp) from a test
// program under wine: the Windows halves of the in-process fixtures (FakeBridge, FakePolicy) are
// each one of these. It runs as the test support's Linux-side child, so its input ends, and it
// exits, when this object goes or the test program ends however it ends.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::channel::testing {
class Subprocess;
}

namespace qv::peers {

class PeerProgram {
public:
    // Starts `argv` with "--print-port --control" and reads the port it prints; throws
    // std::runtime_error when it does not start.
    explicit PeerProgram(std::vector<std::string> argv);
    ~PeerProgram();
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    std::uint16_t port() const { return port_; }
    // The values of one call; throws std::runtime_error on an error answer or a peer that is gone.
    std::vector<std::string> call(const std::string& name, const std::vector<std::string>& args = {}) const;

private:
    mutable std::mutex mu_;
    std::unique_ptr<channel::testing::Subprocess> child_;
    std::string name_;
    std::uint16_t port_ = 0;
};

}  // namespace qv::peers
