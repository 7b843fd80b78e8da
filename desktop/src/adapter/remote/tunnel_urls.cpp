/*
 * Turns a looked-up silo record into a loopback URL, in steps that stop at the first failure: pass
 * on the look-up's error, check the record, open the tunnel through the caller's callback, then
 * format the address. The callback runs only after the record has passed, so a refused silo opens
 * no tunnel. The port in the URL is the one the callback returns; the record's own port is only
 * tested for zero.
 */
#include "adapter/remote/tunnel_urls.hpp"

namespace qv::remote {

namespace {

constexpr std::string_view kWorkspaceNotFound = "workspace not found";

std::string loopback_url(std::string_view scheme, std::uint16_t port, std::string_view page) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + std::string(page);
}

// The port of a running silo's terminal tunnel: the port is checked before the status.
ServiceResult<std::uint16_t> terminal_port(const Silo& silo, const OpenTunnel& open) {
    if (silo.terminal_port == 0) return unexpected(ServiceError::no_terminal_port());
    if (silo.status != "running") return unexpected(ServiceError::silo_not_running(silo.id));
    return open(TunnelKind::Terminal);
}

}  // namespace

ServiceResult<std::string> viewer_url_for(const ServiceResult<Silo>& looked_up, const OpenTunnel& open) {
    if (!looked_up) return unexpected(looked_up.error());
    if (looked_up->viewer_port == 0) return unexpected(ServiceError::no_viewer_port());
    auto port = open(TunnelKind::Viewer);
    if (!port) return unexpected(port.error());
    return loopback_url("http", *port, "vnc.html");
}

ServiceResult<std::string> terminal_url_for(const ServiceResult<Silo>& looked_up, const OpenTunnel& open) {
    if (!looked_up) return unexpected(looked_up.error());
    auto port = terminal_port(*looked_up, open);
    if (!port) return unexpected(port.error());
    return loopback_url("http", *port, "");
}

ServiceResult<std::string> terminal_ws_url_for(std::string_view silo_id, const ServiceResult<Silo>& looked_up,
                                               const OpenTunnel& open) {
    if (!looked_up) {
        const ServiceError& e = looked_up.error();
        // Kind and text must both match; any other rejection reaches the caller unchanged.
        if (e.kind() == ServiceErrorKind::ServiceRejected && e.text() == kWorkspaceNotFound) {
            return unexpected(ServiceError::silo_not_found(std::string(silo_id)));
        }
        return unexpected(e);
    }
    auto port = terminal_port(*looked_up, open);
    if (!port) return unexpected(port.error());
    return loopback_url("ws", *port, "");
}

}  // namespace qv::remote
