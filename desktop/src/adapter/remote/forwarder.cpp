/*
 * Gives each tunnel key a loopback port whose connections are carried to the gateway. open_tunnel
 * checks the silo id, builds key and target, and asks the process-wide registry, which either
 * returns the port of a live matching listener or binds a new one and starts its accept loop on a
 * forwarder context. The registry and the loop share an atomic flag, through which the registry
 * learns that a listener has ended.
 */
#include "adapter/remote/forwarder.hpp"

#include <functional>

#include "adapter/records/input_rules.hpp"

namespace qv::remote {

std::string_view tunnel_path_word(TunnelKind kind) { return kind == TunnelKind::Viewer ? "viewer" : "terminal"; }

// The id goes in unescaped, so it must already satisfy check_silo_id, as open_tunnel ensures.
// "dev-1" with Terminal gives "/v1/tunnel/dev-1/terminal".
std::string tunnel_path(std::string_view silo_id, TunnelKind kind) {
    std::string path = "/v1/tunnel/";
    path += silo_id;
    path += '/';
    path += tunnel_path_word(kind);
    return path;
}

// Uses the same three fields as the key's equality, so equal keys hash alike.
std::size_t TunnelKeyHash::operator()(const TunnelKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.runtime_id);
    h = h * 31 + std::hash<std::string>{}(key.silo_id);
    return h * 31 + static_cast<std::size_t>(key.kind);
}

ServiceResult<TunnelListener> start_tunnel_listener(ForwarderRuntime& runtime,
                                                    std::shared_ptr<const TunnelTarget> target) {
    asio::io_context& loop = runtime.next_context();
    Tcp::acceptor acceptor(loop);
    const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    std::error_code ec;
    acceptor.open(loopback.protocol(), ec);
    // Each step runs only if the earlier ones succeeded, so ec holds the first failure.
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    Tcp::endpoint bound;
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) {
        // A separate code keeps the close from overwriting the error reported below.
        std::error_code ignored;
        acceptor.close(ignored);
        return unexpected(ServiceError::service_unavailable("the loopback forwarder could not bind: " + ec.message()));
    }
    auto accepting = std::make_shared<std::atomic<bool>>(true);
    std::function<void()> on_end = [accepting] { accepting->store(false); };
    // The socket is already listening, so a client that connects before the loop first runs waits
    // in the backlog.
    asio::co_spawn(loop, forwarder_accept_loop(runtime, std::move(acceptor), std::move(target), std::move(on_end)),
                   asio::detached);
    return TunnelListener{bound.port(), accepting};
}

ServiceResult<std::uint16_t> TunnelRegistry::register_tunnel(const TunnelKey& key, TunnelTarget target) {
    {
        std::lock_guard lock(mu_);
        auto found = entries_.find(key);
        // A listener whose loop has ended, or whose target no longer compares equal, is passed
        // over.
        if (found != entries_.end() && found->second.listener.accepting->load() && *found->second.target == target) {
            return found->second.listener.port;
        }
    }
    auto shared = std::make_shared<const TunnelTarget>(std::move(target));
    auto runtime = forwarder_runtime();
    if (!runtime) return unexpected(runtime.error());
    auto listener = start_tunnel_listener(**runtime, shared);
    if (!listener) return unexpected(listener.error());
    // The lock was released while binding, so two threads may each have started a listener for
    // this key.
    std::lock_guard lock(mu_);
    // Whoever registers last for a key is handed out from now on; an earlier listener keeps
    // serving the URL it was given for.
    entries_.insert_or_assign(key, Entry{*listener, std::move(shared)});
    return listener->port;
}

TunnelRegistry& tunnel_registry() {
    static TunnelRegistry* registry = new TunnelRegistry;
    return *registry;
}

ServiceResult<std::uint16_t> open_tunnel(const StoredRuntime& runtime, std::string_view silo_id, TunnelKind kind) {
    if (auto ok = check_silo_id(silo_id); !ok) return unexpected(ok.error());
    // The key holds no address or credentials, so a change in them replaces the entry under the
    // same key. The fields are positional and must follow TunnelTarget's order.
    TunnelTarget target{runtime.address,    tunnel_path(silo_id, kind), runtime.ca_pem,
                        runtime.fingerprint, runtime.device_cert_pem,   runtime.device_key_pem};
    return tunnel_registry().register_tunnel(TunnelKey{runtime.id, std::string(silo_id), kind}, std::move(target));
}

}  // namespace qv::remote
