/*
 * Serves HTTPS on a loopback port with one accept thread and one thread per connection. The
 * constructor prepares TLS and the listening socket before it starts accept_loop; a worker then
 * does the handshake, counts it as full or resumed and lends the handler a Connection. Threads
 * share workers_ and open_ under mu_, while the counters are atomic. Handlers can run at the same
 * time, so whatever they share needs its own lock.
 */
#include "https_server.hpp"

#include <openssl/ssl.h>

#include <cctype>

#include "support.hpp"

namespace qv::channel::testing {

using asio::ip::tcp;

std::string HttpRequest::header(std::string_view name) const {
    // Starts at the end of the request line, so a colon in the URL is not taken for a header. The
    // first match wins.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < colon && same; ++i)
                same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
            if (same) {
                std::size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                return line.substr(v);
            }
        }
        pos = end;
    }
    return {};
}

std::optional<HttpRequest> Connection::read_request() {
    std::error_code ec;
    const std::size_t n = asio::read_until(s_, asio::dynamic_buffer(buffer_), "\r\n\r\n", ec);
    if (ec) return std::nullopt;
    HttpRequest r;
    // n counts the blank line too; dropping 2 keeps the last header's CRLF. For a bare GET /
    // HTTP/1.1, n is 18 and head has 16 characters.
    r.head = buffer_.substr(0, n - 2);
    buffer_.erase(0, n);
    const std::string length = r.header("content-length");
    const std::size_t want = length.empty() ? 0 : std::stoul(length);
    // Has to go out before the body is read, because a client that asked for it may hold the body
    // back.
    if (r.header("expect") == "100-continue") write("HTTP/1.1 100 Continue\r\n\r\n");
    // read_until may have taken in part of the body already: with 10 wanted and 4 buffered, 6 more
    // are read. Bytes beyond the body stay for the next request.
    if (buffer_.size() < want) asio::read(s_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(want - buffer_.size()), ec);
    if (ec) return std::nullopt;
    r.body = buffer_.substr(0, want);
    buffer_.erase(0, want);
    return r;
}

bool Connection::write(std::string_view bytes) {
    std::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

void Connection::wait_closed() {
    std::error_code ec;
    char sink[512];
    while (!ec) s_.read_some(asio::buffer(sink), ec);
}

HttpsServer::HttpsServer(const std::string& cert_pem, const std::string& key_pem, Handler handler)
    : ctx_(asio::ssl::context::tls_server), acceptor_(io_), handler_(std::move(handler)) {
    // Level 0 lets OpenSSL take small keys and weak digests; it comes first because loading the
    // certificate checks it against the level.
    SSL_CTX_set_security_level(ctx_.native_handle(), 0);
    ctx_.use_certificate_chain(asio::buffer(cert_pem));
    ctx_.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
    SSL_CTX_set_session_cache_mode(ctx_.native_handle(), SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_id_context(ctx_.native_handle(), reinterpret_cast<const unsigned char*>("qv"), 2);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started in the body, when all members exist: thread_ is declared before mu_, workers_ and
    // open_, which accept_loop uses.
    thread_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
    // A blocking accept does not notice a close from another thread: wake it with a connection.
    stopping_ = true;
    std::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    // Once the accept thread is gone, no worker can be added after the swap below.
    thread_.join();
    acceptor_.close(ec);
    // A client that keeps its connection open (or stalls in a handshake) would hold its worker for
    // good: shut every open connection down, then join.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        for (NativeSocket fd : open_) unblock(fd);
        // Taken out under the lock but joined outside it, since each worker needs mu_ to finish.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

void HttpsServer::accept_loop() {
    for (;;) {
        auto sock = std::make_shared<tcp::socket>(io_);
        std::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec || stopping_) return;
        ++connections_;
        // Released at the end of each pass, before the next blocking accept; held longer, it would
        // keep workers from finishing.
        std::lock_guard lock(mu_);
        const NativeSocket fd = sock->native_handle();
        open_.insert(fd);
        workers_.emplace_back([this, sock, fd] {
            asio::ssl::stream<tcp::socket> s(std::move(*sock), ctx_);
            std::error_code hec;
            s.handshake(asio::ssl::stream_base::server, hec);
            if (!hec) {
                (SSL_session_reused(s.native_handle()) ? resumed_ : full_)++;
                Connection c(s);
                handler_(c);
            }
            // Forgotten before it closes, so that its number, once reused, is never shut down here.
            std::lock_guard done(mu_);
            open_.erase(fd);
            std::error_code ignored;
            s.lowest_layer().close(ignored);
        });
    }
}

HttpsServer::Handler HttpsServer::answer(std::string response, std::vector<HttpRequest>* seen, std::mutex* mu) {
    return [response = std::move(response), seen, mu](Connection& c) {
        while (auto r = c.read_request()) {
            if (seen) {
                // mu must be given whenever seen is, and both must outlive the workers. Recording
                // before the write means that a client holding the answer finds its request
                // listed.
                std::lock_guard lock(*mu);
                seen->push_back(*r);
            }
            if (!c.write(response)) return;
        }
    };
}

std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
    // Each line in extra_headers must bring its own CRLF. Status 200 with body "ok" gives
    // Content-Length: 2, a blank line and ok.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace qv::channel::testing
