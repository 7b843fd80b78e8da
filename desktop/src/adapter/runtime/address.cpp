/*
 * Decides whether a "host:port" text names a loopback service, and picks the bridge and policy
 * addresses from environment overrides that must pass that test. A refused override gives the
 * default, with no error to the caller.
 */
#include "adapter/runtime/address.hpp"

#include <array>
#include <cstdint>

#include "platform/system/env.hpp"
#include "platform/system/text.hpp"

namespace qv::runtime {
namespace {

// One leading '+' is accepted and so are leading zeros: "+080" is 80, while "0" and "65536" are
// refused.
bool port_ok(std::string_view port) {
    if (port.empty() || port == "+" || port == "-") return false;
    if (port.front() == '+') port.remove_prefix(1);
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at every digit, so `value` is at most 65535 before the next multiplication and a
        // long digit string cannot wrap around.
        if (value > 65535) return false;
    }
    return value != 0;
}

}  // namespace

ServiceStatus check_loopback_address(std::string_view address) {
    // The last colon splits, since an IPv6 host has colons of its own: "::1:8080" gives "::1" and
    // "8080".
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return unexpected(ServiceError::invalid_input("policy address must be host:port"));
    std::string_view host = address.substr(0, colon);
    static constexpr std::array<std::string_view, 4> kHosts{"127.0.0.1", "localhost", "::1", "[::1]"};
    bool host_ok = false;
    for (auto h : kHosts) host_ok = host_ok || host == h;
    if (!host_ok || !port_ok(address.substr(colon + 1)))
        return unexpected(ServiceError::invalid_input("policy address must be a loopback host:port"));
    return {};
}

std::string workspace_bridge_address() {
    auto v = platform::env_var("QUARNVALE_WORKSPACE_ADDRESS");
    if (!v) return std::string(kDefaultWorkspaceAddress);
    std::string trimmed(platform::trim_unicode(*v));
    if (trimmed.empty() || !check_loopback_address(trimmed)) return std::string(kDefaultWorkspaceAddress);
    return trimmed;
}

std::string policy_address() {
    auto v = platform::env_var("QUARNVALE_POLICY_ADDRESS");
    if (!v || !check_loopback_address(*v)) return std::string(kDefaultPolicyAddress);
    return *v;
}

}  // namespace qv::runtime
