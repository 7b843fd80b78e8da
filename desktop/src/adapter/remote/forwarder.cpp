#include "adapter/remote/forwarder.hpp"

#include <functional>

#include "adapter/records/input_rules.hpp"
#include "platform/system/thread.hpp"

namespace qv::remote {

inline constexpr std::string_view kForwarderThreadName = "quarnvale-forwarder";
inline constexpr int kForwarderThreads = 2;

std::string_view tunnel_path_word(TunnelKind kind) { return kind == TunnelKind::Viewer ? "viewer" : "terminal"; }

std::string tunnel_path(std::string_view silo_id, TunnelKind kind) {
    std::string path = "/v1/tunnel/";
    path += silo_id;
    path += '/';
    path += tunnel_path_word(kind);
    return path;
}

std::size_t TunnelKeyHash::operator()(const TunnelKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.runtime_id);
    h = h * 31 + std::hash<std::string>{}(key.silo_id);
    return h * 31 + static_cast<std::size_t>(key.kind);
}

namespace {
struct Runtime {
    asio::io_context io{kForwarderThreads};
    // Never reset: the run time is never shut down.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
};
}  // namespace

ServiceResult<asio::io_context*> forwarder_runtime() {
    // Never destroyed: its threads run until the process ends.
    static std::mutex* build = new std::mutex;
    static Runtime* built = nullptr;
    std::lock_guard lock(*build);
    if (built) return &built->io;
    auto* runtime = new Runtime;
    for (int i = 0; i < kForwarderThreads; ++i) {
        bool started = platform::spawn_detached(std::string(kForwarderThreadName), [runtime] {
            // A failing handler must not take the run time down with it.
            while (true) {
                try {
                    runtime->io.run();
                    return;
                } catch (...) {
                }
            }
        });
        if (!started) {
            // A thread that did start leaves run() and ends; the half-built run time is abandoned.
            runtime->io.stop();
            return unexpected(ServiceError::service_unavailable(
                "the loopback forwarder run time cannot be built: the system refused a thread"));
        }
    }
    built = runtime;
    return &built->io;
}

ServiceResult<TunnelListener> start_tunnel_listener(asio::io_context& runtime,
                                                    std::shared_ptr<const TunnelTarget> target) {
    auto strand = asio::make_strand(runtime);
    Tcp::acceptor acceptor(strand);
    const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    std::error_code ec;
    acceptor.open(loopback.protocol(), ec);
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    Tcp::endpoint bound;
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
        return unexpected(ServiceError::service_unavailable("the loopback forwarder could not bind: " + ec.message()));
    }
    auto accepting = std::make_shared<std::atomic<bool>>(true);
    std::function<void()> on_end = [accepting] { accepting->store(false); };
    asio::co_spawn(strand, forwarder_accept_loop(runtime, std::move(acceptor), std::move(target), std::move(on_end)),
                   asio::detached);
    return TunnelListener{bound.port(), accepting};
}

ServiceResult<std::uint16_t> TunnelRegistry::register_tunnel(const TunnelKey& key, TunnelTarget target) {
    {
        std::lock_guard lock(mu_);
        auto found = entries_.find(key);
        if (found != entries_.end() && found->second.listener.accepting->load() && *found->second.target == target) {
            return found->second.listener.port;
        }
    }
    auto shared = std::make_shared<const TunnelTarget>(std::move(target));
    auto runtime = forwarder_runtime();
    if (!runtime) return unexpected(runtime.error());
    auto listener = start_tunnel_listener(**runtime, shared);
    if (!listener) return unexpected(listener.error());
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
    TunnelTarget target{runtime.address,    tunnel_path(silo_id, kind), runtime.ca_pem,
                        runtime.fingerprint, runtime.device_cert_pem,   runtime.device_key_pem};
    return tunnel_registry().register_tunnel(TunnelKey{runtime.id, std::string(silo_id), kind}, std::move(target));
}

}  // namespace qv::remote
