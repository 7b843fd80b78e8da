// Loopback viewer and terminal URLs of local silos and the checks that every terminal URL
// passes before it is opened or handed to the console:
//
//   if (auto ok = qv::win::check_terminal_url(url); !ok) return ok.error();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"

namespace qv::win {

inline constexpr std::uint16_t kTerminalPortMin = 6113;
inline constexpr std::uint16_t kTerminalPortMax = 6131;
inline constexpr std::string_view kTerminalUrlRefused = "terminal URL is not a manager-generated loopback terminal URL";
inline constexpr std::string_view kTerminalWsUrlRefused =
    "terminal WebSocket URL is not a manager-generated loopback terminal URL";

std::string viewer_url_for_port(std::uint16_t port);
std::string terminal_url_for_port(std::uint16_t port);
std::string terminal_ws_url_for_port(std::uint16_t port);

// NoTerminalPort, then SiloNotRunning, then the port range; else "ws://127.0.0.1:<port>/".
ServiceResult<std::string> silo_terminal_ws_url(const Silo& silo);
// "http://127.0.0.1:<port>/" with a port in 6113-6131 and nothing after the "/".
ServiceStatus check_terminal_url(std::string_view url);
// The same with "ws://127.0.0.1:".
ServiceStatus check_terminal_ws_url(std::string_view url);

}  // namespace qv::win
