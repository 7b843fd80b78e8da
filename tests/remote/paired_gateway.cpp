#include "paired_gateway.hpp"

#include <stdexcept>

#include "adapter/records/service_error.hpp"
#include "adapter/remote/gateway_pairing.hpp"
#include "adapter/remote/store.hpp"
#include "fingerprint.hpp"
#include "pairing.hpp"

namespace qv::remote::testing {

StoredRuntime pair_with(peers::GatewayPeer& gateway, const std::string& name) {
    auto keys = channel::generate_device_keypair();
    if (!keys) throw std::runtime_error("no device key pair");
    const channel::PairRequest request{gateway.new_code(), {name, keys->public_key_pem}};
    auto answer = request_pairing(gateway.address(), gateway.fingerprint(), request);
    if (!answer) throw std::runtime_error("pairing failed: " + service_error_text(answer.error()));
    return StoredRuntime{runtime_id_for(gateway.address(), gateway.fingerprint()),
                         gateway.address(),
                         name,
                         gateway.fingerprint(),
                         answer->ca_pem,
                         answer->device_cert_pem,
                         keys->private_key_pem,
                         "2026-01-02T03:04:05Z"};
}

std::string store_json(const std::vector<StoredRuntime>& runtimes, const std::string& active) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : runtimes) {
        list.push_back({{"id", r.id},
                        {"address", r.address},
                        {"name", r.name},
                        {"fingerprint", r.fingerprint},
                        {"ca_pem", r.ca_pem},
                        {"device_cert_pem", r.device_cert_pem},
                        {"device_key_pem", r.device_key_pem},
                        {"created", r.created}});
    }
    return nlohmann::json{{"active", active}, {"runtimes", list}}.dump();
}

nlohmann::json requests_since(const peers::GatewayPeer& gateway, std::size_t from) {
    auto all = nlohmann::json::parse(gateway.requests());
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i]);
    return out;
}

std::vector<std::string> bodies(const nlohmann::json& record, const std::string& route) {
    std::vector<std::string> out;
    for (const auto& r : record)
        if (r.at("route") == route) out.push_back(r.at("body").get<std::string>());
    return out;
}

}  // namespace qv::remote::testing
