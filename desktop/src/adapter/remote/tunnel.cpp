#include "adapter/remote/tunnel.hpp"

#include <openssl/ssl.h>

#include <array>

#include "adapter/remote/relay.hpp"
#include "platform/system/text.hpp"
#include "platform/webview/origin.hpp"
#include "tls.hpp"
#include "ws/handshake.hpp"

namespace qv::remote {

std::string tunnel_unavailable_answer() {
    std::string out = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: ";
    out += std::to_string(kTunnelUnavailableBody.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += kTunnelUnavailableBody;
    return out;
}

bool check_upgrade_response(std::string_view head, std::string_view expected_accept) {
    if (head.find('\n') == std::string_view::npos) return false;
    auto lines = channel::split_head_lines(head);
    if (!lines.front().starts_with("HTTP/1.1 101")) return false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        if (!platform::iequals_ascii(platform::trim_unicode(lines[i].substr(0, colon)), "Sec-WebSocket-Accept")) continue;
        return platform::trim_unicode(lines[i].substr(colon + 1)) == expected_accept;
    }
    return false;
}

bool local_origin_allowed(std::string_view head) {
    for (std::string_view origin : channel::header_values(head, "origin")) {
        if (origin != webview::kOrigin) return false;
    }
    return true;
}

bool requests_subprotocol(std::string_view head, std::string_view protocol) {
    for (std::string_view value : channel::header_values(head, "sec-websocket-protocol")) {
        while (true) {
            std::size_t comma = value.find(',');
            if (platform::trim_unicode(value.substr(0, comma)) == protocol) return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

namespace {

bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Labels of 1 to 63 letters, digits, '-' or '_' (no '-' at either end), 253 bytes at most, an
// optional final dot; the last label is not all digits, so a mistyped address is no name.
bool is_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    bool last_all_digits = false;
    while (true) {
        std::size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        last_all_digits = true;
        for (char c : label) {
            if (!is_dns_label_char(c)) return false;
            if (c < '0' || c > '9') last_all_digits = false;
        }
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return !last_all_digits;
}

}  // namespace

Expected<LocalUpgrade, std::string_view> check_local_upgrade(const std::string& head_bytes) {
    if (!forwarder_detail::ends_head(head_bytes)) return unexpected(kAnswer400);
    const std::string head = platform::utf8_lossy(head_bytes);
    auto request = channel::parse_upgrade_request(head);
    if (!request) return unexpected(kAnswer426);
    // A web page elsewhere in the operator's browser must not reach the silo.
    if (!local_origin_allowed(head)) return unexpected(kAnswer400);
    return LocalUpgrade{std::move(request->key), requests_subprotocol(head, kTerminalSubprotocol)};
}

std::optional<std::string> tls_server_name(std::string_view host) {
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    std::string bare(bracketed ? host.substr(1, host.size() - 2) : host);
    std::error_code ec;
    auto ip = asio::ip::make_address(bare, ec);
    // Windows' parser also takes the classic short forms ("1.2.3" for 1.2.0.3): only the dotted
    // quad is an address, as on Linux.
    if (!ec && ip.is_v4() && ip.to_string() != bare) ec = asio::error::invalid_argument;
    if (!ec && (!bracketed || ip.is_v6())) return ip.to_string();
    if (!bracketed && is_dns_name(bare)) return bare;
    return std::nullopt;
}

namespace {

// The client gets its answer, then a moment to read it and close; the connection is then
// closed, after any further input it sent is drained.
asio::awaitable<void> linger_close(Tcp::socket& local) {
    std::error_code ec;
    local.shutdown(Tcp::socket::shutdown_send, ec);
    if (!ec) {
        Deadline deadline(co_await asio::this_coro::executor, kRefusalLinger, [&local] {
            std::error_code ignored;
            local.cancel(ignored);
        });
        std::array<char, 4096> sink;
        for (std::size_t drained = 0; drained < 65536;) {
            std::size_t n = co_await local.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            if (ec || n == 0) break;
            drained += n;
        }
    }
    local.close(ec);
}

asio::awaitable<void> refuse(Tcp::socket& local, std::string_view answer) {
    std::error_code ec;
    co_await asio::async_write(local, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await linger_close(local);
}

asio::awaitable<void> answer_tunnel_unavailable(Tcp::socket& local) {
    const std::string answer = tunnel_unavailable_answer();
    auto written = co_await timed_write_all(local, answer, kUnavailableWriteTimeout);
    if (written) co_await linger_close(local);
}

// The TLS context for one connection: the configuration is built anew, its PEM texts parsed again.
std::unique_ptr<asio::ssl::context> tls_context_for(const TunnelTarget& target) {
    auto config = channel::client_config_with_identity(target.ca_pem, target.fingerprint, target.device_cert_pem,
                                                       target.device_key_pem);
    if (!config) return nullptr;
    SSL_CTX* handle = config->native_handle();
    if (SSL_CTX_up_ref(handle) != 1) return nullptr;
    return std::make_unique<asio::ssl::context>(handle);  // takes over the reference just added
}

}  // namespace

asio::awaitable<void> serve_tunnel_connection(Tcp::socket local, std::shared_ptr<const TunnelTarget> target) {
    // 1-2: the local upgrade request.
    auto head_bytes = co_await read_http_head(local, local, kLocalHeadTimeout);
    // A head that failed to arrive is an unfinished one.
    auto upgrade = check_local_upgrade(head_bytes ? *head_bytes : std::string());
    if (!upgrade) {
        co_await refuse(local, upgrade.error());
        co_return;
    }

    // 3-8: the upstream side, prepared before anything is connected.
    const std::size_t colon = target->address.rfind(':');
    if (colon == std::string::npos) {
        co_await answer_tunnel_unavailable(local);
        co_return;
    }
    const std::string host = target->address.substr(0, colon);
    auto tls_context = tls_context_for(*target);
    if (!tls_context) {
        co_await answer_tunnel_unavailable(local);
        co_return;
    }
    const std::string upstream_key = channel::new_websocket_key();
    const std::string upstream_request = channel::format_upgrade_request(host, target->path, upstream_key);
    auto expected_accept = channel::websocket_accept_key(upstream_key);
    auto server_name = tls_server_name(host);
    if (!expected_accept || !server_name) {
        co_await answer_tunnel_unavailable(local);
        co_return;
    }

    // 9-12: connect, upgrade, check the answer.
    std::error_code ec;
    auto upstream =
        co_await connect_upstream_tls(*tls_context, *server_name, target->address, kUpstreamConnectTimeout);
    // New tunnels win over relays that linger after their end.
    for (int retry = 0; !upstream && upstream.error().kind == StreamError::Kind::Shortage && retry < kShortageRetries &&
                        cut_lingering_relays(1) > 0;
         ++retry) {
        asio::steady_timer pause(local.get_executor(), kShortageRetryPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        upstream = co_await connect_upstream_tls(*tls_context, *server_name, target->address, kUpstreamConnectTimeout);
    }
    if (!upstream) {
        co_await answer_tunnel_unavailable(local);
        co_return;
    }
    TlsStream& tls = **upstream;
    co_await asio::async_write(tls, asio::buffer(upstream_request), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        co_await answer_tunnel_unavailable(local);
        co_return;
    }
    auto answer = co_await read_http_head(tls, tls.next_layer(), kUpstreamHeadTimeout);
    if (!answer || !forwarder_detail::ends_head(*answer) ||
        !check_upgrade_response(platform::utf8_lossy(*answer), *expected_accept)) {
        co_await answer_tunnel_unavailable(local);
        co_return;
    }

    // 13-14: answer the local client; a key that is not 16 bytes of base64 ends it silently.
    auto local_accept = channel::websocket_accept_key(upgrade->key);
    if (!local_accept) co_return;
    const std::string switching =
        channel::format_upgrade_response(*local_accept, upgrade->confirm_tty ? kTerminalSubprotocol : std::string_view());
    co_await asio::async_write(local, asio::buffer(switching), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    // 15: frames both ways until one side stops.
    co_await relay_websocket(std::move(local), std::move(*upstream));
}

asio::awaitable<void> forwarder_accept_loop(ForwarderRuntime& runtime, Tcp::acceptor listener,
                                            std::shared_ptr<const TunnelTarget> target, std::function<void()> on_end) {
    while (true) {
        std::error_code ec;
        Tcp::socket connection(runtime.next_context());
        co_await listener.async_accept(connection, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
            continue;  // that connection went away before it was taken; the listener is fine
        }
        if (ec && is_resource_shortage(ec)) {
            // One local process holding many connections must not end the listener for good:
            // descriptors come back as connections end, and new ones wait in the backlog.
            if (cut_lingering_relays(1) > 0) {
                asio::steady_timer pause(listener.get_executor(), kShortageRetryPause);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            ForwarderTimer pause(listener.get_executor());
            pause.expires_after(kAcceptRetryPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (ec) break;
        auto loop = connection.get_executor();
        asio::co_spawn(loop, serve_tunnel_connection(std::move(connection), target), asio::detached);
    }
    std::error_code ignored;
    listener.close(ignored);
    if (on_end) on_end();
}

}  // namespace qv::remote
