// What the fake gateway fixture does the same on both halves: reading its ready line, its CA and
// the thin calls of its control interface. Starting, stopping and reaching the control interface
// are each half's own (gateway_peer.cpp, gateway_peer_win.cpp).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "gateway_peer.hpp"

namespace qv::peers {

using json = nlohmann::json;

namespace {

std::uint16_t port_of(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("gateway peer: bad address " + address);
    return static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
}

}  // namespace

GatewayPeer::GatewayPeer() : GatewayPeer(Options{}) {}

GatewayPeer::GatewayPeer(std::string world) : GatewayPeer([&] {
    Options options;
    options.world = std::move(world);
    return options;
}()) {}

void GatewayPeer::take_ready_line(const std::string& line) {
    const json ready = json::parse(line);
    address_ = ready.at("address").get<std::string>();
    fingerprint_ = ready.at("fingerprint").get<std::string>();
    pairing_code_ = ready.at("pairing_code").get<std::string>();
    control_ = ready.at("control").get<std::string>();
    port_ = port_of(address_);
    control_port_ = port_of(control_);
}

std::string GatewayPeer::ca_pem() const {
    std::ifstream in(std::filesystem::path(dir_) / "ca.crt");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string GatewayPeer::new_code() { return json::parse(call("POST", "/codes")).at("pairing_code").get<std::string>(); }
void GatewayPeer::set_fault(const std::string& fault_json) { call("POST", "/fault", fault_json); }
void GatewayPeer::clear_fault() { call("POST", "/fault", R"({"name":"none"})"); }
std::string GatewayPeer::requests() const { return call("GET", "/requests"); }
void GatewayPeer::reset() { call("POST", "/reset"); }
void GatewayPeer::set_world(const std::string& world_json) { call("POST", "/world", world_json); }
std::string GatewayPeer::world() const { return call("GET", "/world"); }
std::string GatewayPeer::stats() const { return call("GET", "/stats"); }

}  // namespace qv::peers
