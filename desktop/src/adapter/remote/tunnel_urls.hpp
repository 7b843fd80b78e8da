#pragma once
// The answers of the remote adapter's viewer and terminal URL operations, made from the silo
// record that the adapter looked up at the gateway and the tunnel that it opens for it.
//
//   auto silo = adapter.silo_status(id);                      // the silo ID rule is applied there
//   return terminal_ws_url_for(id, silo, [&](TunnelKind kind) { return open_tunnel(runtime, id, kind); });
//   // "ws://127.0.0.1:<port>/", or the look-up's error, NoTerminalPort, SiloNotRunning, SiloNotFound
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"
#include "adapter/remote/forwarder.hpp"

namespace qv::remote {

using OpenTunnel = std::function<ServiceResult<std::uint16_t>(TunnelKind)>;

// "http://127.0.0.1:<port>/vnc.html" for a silo with a viewer port, whatever its status.
ServiceResult<std::string> viewer_url_for(const ServiceResult<Silo>& looked_up, const OpenTunnel& open);
// "http://127.0.0.1:<port>/" for a running silo with a terminal port.
ServiceResult<std::string> terminal_url_for(const ServiceResult<Silo>& looked_up, const OpenTunnel& open);
// "ws://127.0.0.1:<port>/", as terminal_url_for; a look-up rejected with exactly "workspace not
// found" is SiloNotFound for `silo_id`.
ServiceResult<std::string> terminal_ws_url_for(std::string_view silo_id, const ServiceResult<Silo>& looked_up,
                                               const OpenTunnel& open);

}  // namespace qv::remote
