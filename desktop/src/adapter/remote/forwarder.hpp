#pragma once
// The loopback forwarder: one listener on 127.0.0.1 per (paired runtime, silo, tunnel kind),
// each tunnelling every WebSocket it accepts to the gateway (tunnel.hpp). Listeners and their
// connections run on the forwarder's own run time (forwarder_runtime.hpp), made on the first
// request that needs a listener.
//
// The remote adapter's tunnel operations call open_tunnel() after their silo checks:
//
//   auto port = qv::remote::open_tunnel(stored_runtime, "dev-1", qv::remote::TunnelKind::Terminal);
//   if (!port) return qv::unexpected(port.error());
//   // "ws://127.0.0.1:" + std::to_string(*port) + "/"
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/remote/forwarder_runtime.hpp"
#include "adapter/remote/tunnel.hpp"

namespace qv::remote {

enum class TunnelKind { Viewer, Terminal };

// "viewer" or "terminal", the last word of the tunnel path.
std::string_view tunnel_path_word(TunnelKind kind);

// "/v1/tunnel/<silo id>/<path word>"
std::string tunnel_path(std::string_view silo_id, TunnelKind kind);

// The runtime's id is part of the key, so two paired runtimes with a silo of the same id
// never share a listener.
struct TunnelKey {
    std::string runtime_id;
    std::string silo_id;
    TunnelKind kind = TunnelKind::Terminal;

    friend bool operator==(const TunnelKey&, const TunnelKey&) = default;
};

struct TunnelKeyHash {
    std::size_t operator()(const TunnelKey& key) const noexcept;
};

struct TunnelListener {
    std::uint16_t port = 0;
    // False once the listener's accept loop has ended; its port then accepts nothing.
    std::shared_ptr<const std::atomic<bool>> accepting;
};

// Binds a listener to 127.0.0.1 with a port the system picks and starts its accept loop.
ServiceResult<TunnelListener> start_tunnel_listener(ForwarderRuntime& runtime,
                                                    std::shared_ptr<const TunnelTarget> target);

// Port per key. An entry is reused while its listener accepts and tunnels to the same target;
// otherwise a new listener takes its place. The lock covers map work only.
class TunnelRegistry {
public:
    ServiceResult<std::uint16_t> register_tunnel(const TunnelKey& key, TunnelTarget target);

private:
    struct Entry {
        TunnelListener listener;
        std::shared_ptr<const TunnelTarget> target;
    };
    std::mutex mu_;
    std::unordered_map<TunnelKey, Entry, TunnelKeyHash> entries_;
};

// The process's registry, created on first use and never destroyed.
TunnelRegistry& tunnel_registry();

// The listener port for this silo's tunnel of `kind` at `runtime`'s gateway, starting the
// listener when none serves it. The target takes copies of the runtime's address and
// credentials now. Checks the silo ID rule first.
ServiceResult<std::uint16_t> open_tunnel(const StoredRuntime& runtime, std::string_view silo_id, TunnelKind kind);

}  // namespace qv::remote
