#pragma once
// Loopback service addresses: "host:port" with host exactly 127.0.0.1, localhost, ::1 or
// [::1]. An override that breaks the rule is silently replaced by the default.
#include <string>
#include <string_view>

#include "adapter/records/service_error.hpp"

namespace qv::runtime {

inline constexpr std::string_view kDefaultWorkspaceAddress = "127.0.0.1:18083";
inline constexpr std::string_view kDefaultPolicyAddress = "127.0.0.1:18082";

ServiceStatus check_loopback_address(std::string_view address);
// QUARNVALE_WORKSPACE_ADDRESS, trimmed, when it passes the check; else the default.
std::string workspace_bridge_address();
// QUARNVALE_POLICY_ADDRESS, untrimmed, when it passes the check; else the default.
std::string policy_address();

}  // namespace qv::runtime
