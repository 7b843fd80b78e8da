#include "adapter/remote/forwarder_io.hpp"

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/system/net.hpp"
#include "platform/system/thread.hpp"

namespace qv::remote {

namespace {
constexpr const char* kLookupThreadName = "quarnvale-lookup";
}  // namespace

using namespace forwarder_detail;

asio::awaitable<StreamResult<void>> timed_write_all(Tcp::socket& socket, std::string_view data,
                                                    platform::Duration limit) {
    Deadline deadline(co_await asio::this_coro::executor, limit, [&socket] {
        std::error_code ignored;
        socket.cancel(ignored);
    });
    std::size_t done = 0;
    while (done < data.size()) {
        std::error_code ec;
        std::size_t n = co_await socket.async_write_some(asio::buffer(data.substr(done)),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (deadline.expired()) co_return unexpected(timed_out());
        if (ec) co_return unexpected(io_error(ec));
        if (n == 0) co_return unexpected(StreamError{StreamError::Kind::WriteZero, "write zero"});
        done += n;
    }
    co_return StreamResult<void>{};
}

namespace {

// "[::1]" names the IPv6 address inside the brackets.
std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The endpoint of a literal "address:port", if it is one.
std::optional<Tcp::endpoint> literal_endpoint(std::string_view host, std::string_view port) {
    std::error_code ec;
    auto ip = asio::ip::make_address(std::string(unbracketed(host)), ec);
    if (ec || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return Tcp::endpoint(ip, static_cast<unsigned short>(value));
}

StreamResult<std::vector<Tcp::endpoint>> system_lookup(const std::string& host, const std::string& port) {
    // A blocking resolve runs on the calling thread; the loop only carries the resolver object.
    asio::io_context scratch;
    Tcp::resolver resolver(scratch);
    std::error_code ec;
    auto found = resolver.resolve(host, port, ec);
    if (ec) return unexpected(io_error(ec));
    std::vector<Tcp::endpoint> endpoints;
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
    return endpoints;
}

std::mutex& lookup_mutex() {
    static std::mutex* const mu = new std::mutex;
    return *mu;
}
NameLookup& installed_lookup() {
    static NameLookup* const lookup = new NameLookup(system_lookup);
    return *lookup;
}

NameLookup current_lookup() {
    std::lock_guard lock(lookup_mutex());
    return installed_lookup();
}

using Found = StreamResult<std::vector<Tcp::endpoint>>;

// One tunnel's wait for a lookup's outcome, shared with the lookup's thread, which may outlast it.
struct LookupWait {
    explicit LookupWait(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    std::optional<Found> found;
};

// A lookup under way and the waits it answers. Tunnels to one name join the lookup that is under
// way for it, however long it has been, rather than each starting a thread: a name service that
// hangs holds one thread per name, and the tunnels made meanwhile wait on it up to their own limit.
struct InFlight {
    std::vector<std::pair<asio::any_io_executor, std::shared_ptr<LookupWait>>> waits;
};
using LookupKey = std::pair<std::string, std::string>;

std::mutex& in_flight_mutex() {
    static std::mutex* const mu = new std::mutex;
    return *mu;
}
// One entry per lookup thread that has not ended.
std::map<LookupKey, std::shared_ptr<InFlight>>& in_flight() {
    static auto* const lookups = new std::map<LookupKey, std::shared_ptr<InFlight>>;
    return *lookups;
}

void answer(std::vector<std::pair<asio::any_io_executor, std::shared_ptr<LookupWait>>> waits, const Found& found) {
    for (auto& [executor, wait] : waits) {
        asio::post(executor, [wait = std::move(wait), found]() mutable {
            wait->found = std::move(found);
            wait->wake.cancel();
        });
    }
}

Found lookup_failed(std::string text) { return unexpected(StreamError{StreamError::Kind::Io, std::move(text)}); }

// Hands `wait` the outcome of the lookup of `key` on its loop `executor`, joining the one under
// way or starting one on a thread of its own.
void look_up(LookupKey key, const asio::any_io_executor& executor, std::shared_ptr<LookupWait> wait) {
    std::shared_ptr<InFlight> mine;
    {
        std::lock_guard lock(in_flight_mutex());
        auto found = in_flight().find(key);
        if (found != in_flight().end()) {
            found->second->waits.emplace_back(executor, std::move(wait));
            return;
        }
        if (in_flight().size() >= kLookupThreadLimit) {
            wait->found = lookup_failed("name lookup not started: too many lookups under way");
            return;
        }
        mine = std::make_shared<InFlight>();
        mine->waits.emplace_back(executor, std::move(wait));
        in_flight().emplace(key, mine);
    }
    // Whoever finishes the lookup takes its entry and the waits that joined it by then.
    auto finish = [key, mine](const Found& found) {
        std::vector<std::pair<asio::any_io_executor, std::shared_ptr<LookupWait>>> waits;
        {
            std::lock_guard lock(in_flight_mutex());
            auto it = in_flight().find(key);
            if (it != in_flight().end() && it->second == mine) in_flight().erase(it);
            waits = std::move(mine->waits);
        }
        answer(std::move(waits), found);
    };
    auto refused = platform::start_detached(
        kLookupThreadName,
        [key, finish, resolve = current_lookup()] {
            // Nothing may leave the thread: a failure is the lookup's outcome. Should even the
            // answer fail, the waits end at their limits.
            try {
                Found found = lookup_failed("name lookup failed");
                try {
                    found = resolve(key.first, key.second);
                } catch (...) {
                }
                finish(found);
            } catch (...) {
            }
        },
        platform::ThreadOptions{kLookupStackSize});
    if (refused) finish(lookup_failed("name lookup not started: " + *refused));
}

}  // namespace

NameLookup install_name_lookup(NameLookup lookup) {
    std::lock_guard lock(lookup_mutex());
    NameLookup previous = std::move(installed_lookup());
    installed_lookup() = lookup ? std::move(lookup) : NameLookup(system_lookup);
    return previous;
}

std::size_t lookups_under_way() {
    std::lock_guard lock(in_flight_mutex());
    return in_flight().size();
}

bool is_resource_shortage(const std::error_code& ec) {
    return ec.category() == asio::error::get_system_category() && platform::is_socket_resource_shortage(ec.value());
}

asio::awaitable<StreamResult<std::unique_ptr<TlsStream>>> connect_upstream_tls(asio::ssl::context& ctx,
                                                                               std::string_view server_name,
                                                                               std::string_view address,
                                                                               platform::Duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto tls = std::make_unique<TlsStream>(executor, ctx);
    if (!tls->native_handle()) co_return unexpected(StreamError{StreamError::Kind::Io, "tls session could not be made"});
    auto lookup = std::make_shared<LookupWait>(executor);
    Deadline deadline(executor, limit, [&] {
        std::error_code ignored;
        lookup->wake.cancel();
        tls->lowest_layer().cancel(ignored);
    });

    const std::size_t colon = address.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
    std::vector<Tcp::endpoint> endpoints;
    if (auto literal = literal_endpoint(host, port)) {
        endpoints.push_back(*literal);
    } else {
        // The answer comes back to this loop, with the lookup's share of the wait, so that the
        // wait is freed there; at the deadline the wait ends without it.
        look_up({std::string(unbracketed(host)), std::string(port)}, executor, lookup);
        while (!lookup->found && !deadline.expired()) {
            lookup->wake.expires_at(asio::steady_timer::time_point::max());
            std::error_code ignored;
            co_await lookup->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (deadline.expired()) co_return unexpected(timed_out());
        if (!*lookup->found) co_return unexpected(std::move(lookup->found->error()));
        endpoints = std::move(**lookup->found);
    }
    if (endpoints.empty()) {
        co_return unexpected(StreamError{StreamError::Kind::InvalidInput, "could not resolve to any address"});
    }

    // The connect makes its socket anew for each address and tells only that it was aborted when
    // it could not: one is made first, so that a shortage of descriptors is known as such.
    std::error_code ec;
    tls->lowest_layer().open(endpoints.front().protocol(), ec);
    if (ec && is_resource_shortage(ec)) {
        co_return unexpected(StreamError{StreamError::Kind::Shortage, ec.message()});
    }
    co_await asio::async_connect(tls->lowest_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.expired()) co_return unexpected(timed_out());
    if (ec) co_return unexpected(io_error(ec));

    std::error_code not_ip;
    asio::ip::make_address(std::string(unbracketed(server_name)), not_ip);
    if (not_ip) SSL_set_tlsext_host_name(tls->native_handle(), std::string(server_name).c_str());
    co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline.expired()) co_return unexpected(timed_out());
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        co_return unexpected(StreamError{StreamError::Kind::Io, "tls handshake eof"});
    }
    if (ec) co_return unexpected(io_error(ec));
    co_return std::move(tls);
}

}  // namespace qv::remote
