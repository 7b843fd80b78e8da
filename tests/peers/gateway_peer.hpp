#pragma once
// The fake gateway (tests/node/fake-gateway) as a test fixture: starts the Node program in a
// scratch folder of its own with its stdin a pipe, reads its ready line, talks to its control
// port, and stops it (closing that pipe, then waiting) in the destructor. A test that dies
// leaves nothing behind: the gateway exits when its stdin ends.
//
//   qv::peers::GatewayPeer gateway;                        // empty world, any free port
//   qv::peers::GatewayPeer demo("demo");                   // the demo world
//   pair_runtime(store, gateway.address(), gateway.fingerprint(), gateway.pairing_code());
//   gateway.set_fault(R"({"name":"status","status":403})");
//   auto seen = nlohmann::json::parse(gateway.requests());  // every request, in order
//   gateway.reset();                                        // record, fault and world as at start
//
// Control failures (and a gateway that does not start) throw std::runtime_error.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::peers {

class GatewayPeer {
public:
    struct Options {
        std::string world = "empty";  // "empty", "demo" or the path of a world file
        std::uint16_t port = 0;       // 0: any free port
        std::vector<std::string> extra_args;
        // A folder of the caller's for the key material and the paired devices, kept when the
        // gateway stops, so that a later gateway on it keeps its key, its CA and its pairings;
        // empty: a scratch folder of its own, removed when it stops.
        std::string dir = {};
    };

    GatewayPeer();
    // A world by name ("demo") or file, on any free port.
    explicit GatewayPeer(std::string world);
    explicit GatewayPeer(Options options);
    ~GatewayPeer();
    GatewayPeer(const GatewayPeer&) = delete;
    GatewayPeer& operator=(const GatewayPeer&) = delete;

    // "127.0.0.1:<port>", the address to pair with.
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    // 32 lower-case hex digits: the pin of the gateway's key.
    const std::string& fingerprint() const { return fingerprint_; }
    // The single-use code of the ready line.
    const std::string& pairing_code() const { return pairing_code_; }
    // "http://127.0.0.1:<port>" of the control interface.
    const std::string& control() const { return control_; }
    // The folder holding the key material (ca.crt, server.crt, ...).
    const std::string& dir() const { return dir_; }
    int pid() const { return pid_; }
    // The gateway CA's certificate, as a pairing answer carries it.
    std::string ca_pem() const;

    // Another single-use pairing code.
    std::string new_code();
    // A fault as a JSON object text, e.g. {"name":"body-size","bytes":4194305}.
    void set_fault(const std::string& fault_json);
    void clear_fault();
    // Every request received so far, as the control interface's JSON array text.
    std::string requests() const;
    // Record, fault and world back to the start state.
    void reset();
    void set_world(const std::string& world_json);
    std::string world() const;
    // Connection and tunnel counters as a JSON object text.
    std::string stats() const;

private:
    std::string call(const char* method, const std::string& path, const std::string& body = "") const;
    void stop();
    // Takes the address, pin, code and control address from the gateway's ready line.
    void take_ready_line(const std::string& line);

    std::string dir_;
    bool own_dir_ = true;
    std::string address_, fingerprint_, pairing_code_, control_;
    std::uint16_t port_ = 0;
    std::uint16_t control_port_ = 0;
    int pid_ = -1;
    int stdin_fd_ = -1;
    std::shared_ptr<void> child_;  // the Windows half's handle on the Node program
};

}  // namespace qv::peers
