/*
 * Runs a TLS gateway on a loopback port that the tests script: it demands a client certificate,
 * answers the WebSocket upgrade and then misbehaves, echoes or gives the stream away as told. One
 * thread accepts, and each accepted connection gets a thread that runs serve, which leaves the
 * conversation to respond. The test's thread talks to them through queues and counters under mu_,
 * waiting on condition variables for upgraded streams and TLS alerts. The behaviour must be set
 * before the connection it is meant for. Destruction shuts the sockets down first, since the
 * threads sit in blocking calls.
 */
#include "test_gateway.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "adapter/remote/forwarder_io.hpp"
#include "fingerprint.hpp"
#include "pairing.hpp"
#include "ws/codec.hpp"
#include "ws/handshake.hpp"

namespace qv::forwarder_testing {

using channel::testing::CertOptions;
using channel::testing::make_certificate;

// Built once, on first use, and shared by all gateways in the process, so a target taken from one
// gateway carries credentials that fit another. The one CA signs both the server's and the
// device's certificate.
const GatewayPki& gateway_pki() {
    static const GatewayPki pki = [] {
        GatewayPki p;
        p.ca = make_certificate(channel::testing::ca_options("gateway ca"), nullptr);
        CertOptions server = channel::testing::leaf_options("gateway");
        server.subject_alt_name = "DNS:gateway.invalid";
        p.server = make_certificate(server, &p.ca);
        CertOptions device = channel::testing::leaf_options("device");
        device.extended_key_usage = "clientAuth";
        device.key_pem = channel::generate_device_keypair()->private_key_pem;
        p.device = make_certificate(device, &p.ca);
        p.fingerprint = *channel::certificate_pem_fingerprint(p.server.cert);
        return p;
    }();
    return pki;
}

namespace {

// Where a context keeps its gateway; the context's app data is Asio's.
int gateway_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

// The accept thread starts last because it uses the context and the listening socket at once.
// Binding to port 0 lets the system pick a free port, which is read back into port_.
TestGateway::TestGateway() : ctx_(asio::ssl::context::tls_server), acceptor_(io_) {
    const GatewayPki& pki = gateway_pki();
    ctx_.use_certificate_chain(asio::buffer(pki.server.cert));
    ctx_.use_private_key(asio::buffer(pki.server.key), asio::ssl::context::pem);
    ctx_.add_certificate_authority(asio::buffer(pki.ca.cert));
    // Without the second flag a client that presents no certificate would still be let in.
    ctx_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    SSL_CTX_set_ex_data(ctx_.native_handle(), gateway_index(), this);
    SSL_CTX_set_info_callback(ctx_.native_handle(), on_tls_event);
    Tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

namespace {
// Wakes a thread blocked on the socket (an accept, a read) from another thread.
void shut_down(asio::ip::tcp::socket::native_handle_type handle) {
#ifdef _WIN32
    ::shutdown(handle, SD_BOTH);
#else
    ::shutdown(handle, SHUT_RDWR);
#endif
}
}  // namespace

// stopping_ is set under the lock that accept_loop takes after each accept: a connection is either
// in workers_ by then and shut down here, or dropped by the loop. Once the accept thread is joined
// nothing else changes workers_, so the last loop needs no lock. It must not take one, as serve
// locks mu_ on its way out.
TestGateway::~TestGateway() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (auto& w : workers_) {
            if (w.stream->lowest_layer().is_open()) shut_down(w.stream->lowest_layer().native_handle());
        }
    }
    shut_down(acceptor_.native_handle());
    acceptor_thread_.join();
    for (auto& w : workers_) w.thread.join();
}

remote::TunnelTarget TestGateway::target(const std::string& path) const {
    const GatewayPki& pki = gateway_pki();
    return remote::TunnelTarget{address(), path, pki.ca.cert, pki.fingerprint, pki.device.cert, pki.device.key};
}

void TestGateway::set_behaviour(Behaviour b) {
    std::lock_guard lock(mu_);
    behaviour_ = b;
}

// Hands out streams in the order their upgrades finished, each one once; nullopt when none comes
// within the wait.
std::optional<TestGateway::Upgraded> TestGateway::next_handed(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!handed_cv_.wait_for(lock, wait, [this] { return !handed_.empty(); })) return std::nullopt;
    Upgraded u = std::move(handed_.front());
    handed_.pop_front();
    return u;
}

std::vector<std::string> TestGateway::heads() const {
    std::lock_guard lock(mu_);
    return heads_;
}

// Counts accepted TCP connections, including those whose handshake fails later; heads() grows only
// after a handshake.
std::size_t TestGateway::connections() const {
    std::lock_guard lock(mu_);
    return connections_;
}

std::optional<std::string> TestGateway::next_alert(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!alert_cv_.wait_for(lock, wait, [this] { return !alerts_.empty(); })) return std::nullopt;
    std::string alert = std::move(alerts_.front());
    alerts_.pop_front();
    return alert;
}

// Runs inside OpenSSL calls on whichever thread drives the stream, and takes mu_, so no handshake,
// read or write on these streams may be made with mu_ held.
void TestGateway::on_tls_event(const SSL* ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) == 0) return;
    auto* gw = static_cast<TestGateway*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), gateway_index()));
    std::lock_guard lock(gw->mu_);
    // The value packs level and description: 554 is 2 * 256 + 42, which reads "fatal bad
    // certificate".
    gw->alerts_.push_back(std::string(SSL_alert_type_string_long(value)) + " " + SSL_alert_desc_string_long(value));
    gw->alert_cv_.notify_all();
}

void TestGateway::accept_loop() {
    while (true) {
        auto stream = std::make_shared<TlsStream>(io_, ctx_);
        std::error_code ec;
        // Linux takes the new connection's descriptor when accept is called, before it waits:
        // an accept called while a test holds every descriptor fails at once and would end this
        // loop for good. Waiting for a connection first takes none.
        acceptor_.wait(Tcp::acceptor::wait_read, ec);
        if (!ec) acceptor_.accept(stream->lowest_layer(), ec);
        std::unique_lock lock(mu_);
        if (stopping_) return;
        // A shortage passes as descriptors come back (a test may hold them all for a while):
        // the connection waits in the backlog, as it would at a real gateway.
        if (ec && remote::is_resource_shortage(ec)) {
            // Released before the sleep, so that connection threads and the test can go on and
            // give descriptors back.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (ec) return;
        ++connections_;
        // Threads of connections that ended are joined here, so a long run does not pile them up.
        for (auto it = workers_.begin(); it != workers_.end();) {
            // A count of 1 means that only this list still holds the stream: serve has let go of
            // its own, and of mu_ before that, so joining under the lock cannot deadlock. A stream
            // handed to a test stays listed until the test drops it.
            if (it->stream.use_count() == 1 && it->thread.joinable()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        // Listed before its thread starts and under the same lock, so the destructor finds every
        // stream that a thread may be blocked on.
        workers_.push_back(Worker{std::thread(), stream});
        workers_.back().thread = std::thread([this, stream]() mutable { serve(std::move(stream)); });
    }
}

namespace {

// Blocks until the peer closes or the gateway shuts the socket down.
void hold(Tcp::socket& s) {
    // Reads below TLS and throws the bytes away, so nothing the client sends is answered.
    char sink[4096];
    std::error_code ec;
    while (s.read_some(asio::buffer(sink), ec) > 0 && !ec) {
    }
}

// Answers until the peer closes, breaks off or a write fails. Messages of other kinds, such as a
// Pong, match no branch and are skipped.
void echo(TlsStream& s) {
    channel::WsReader<TlsStream&> in(s, channel::WsRole::Server);
    channel::WsWriter<TlsStream&> out(s, channel::WsRole::Server);
    while (true) {
        auto r = in.read_message();
        if (!r || !*r) return;
        channel::WsMessage& m = **r;
        bool ok = true;
        if (auto* t = std::get_if<channel::WsText>(&m)) ok = out.write_text(t->text).ok();
        if (auto* b = std::get_if<channel::WsBinary>(&m)) ok = out.write_binary(b->bytes).ok();
        if (auto* p = std::get_if<channel::WsPing>(&m)) ok = out.write_pong(p->payload).ok();
        if (auto* c = std::get_if<channel::WsClose>(&m)) {
            (void)out.write_close(c->status);
            return;
        }
        if (!ok) return;
    }
}

}  // namespace

void TestGateway::serve(std::shared_ptr<TlsStream> stream) {
    if (!respond(stream)) return;  // handed to the test
    // The destructor checks is_open and uses the handle under the same lock, so the descriptor
    // cannot be closed, and its number reused, between the two.
    std::lock_guard lock(mu_);
    std::error_code ignored;
    stream->lowest_layer().close(ignored);
}

// Returns true when the caller is to close the connection, false only when the stream now belongs
// to the test.
bool TestGateway::respond(const std::shared_ptr<TlsStream>& stream) {
    Behaviour behaviour;
    {
        std::lock_guard lock(mu_);
        // Read once per connection: a later set_behaviour does not affect this one.
        behaviour = behaviour_;
    }
    if (behaviour == Behaviour::NoHandshake) {
        hold(stream->next_layer());
        return true;
    }
    std::error_code ec;
    stream->handshake(asio::ssl::stream_base::server, ec);
    if (ec) return true;
    std::string head = read_head(*stream);
    {
        std::lock_guard lock(mu_);
        // Recorded before the key is looked at, so tests can also see requests that are refused or
        // dropped.
        heads_.push_back(head);
    }
    std::string key;
    for (std::string_view v : channel::header_values(head, "sec-websocket-key")) key = std::string(v);
    auto accept = channel::websocket_accept_key(key);
    if (!accept) return true;
    std::string answer;
    switch (behaviour) {
        case Behaviour::Refuse:
            asio::write(*stream, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
            return true;
        case Behaviour::NoAnswer:
            hold(stream->next_layer());
            return true;
        case Behaviour::BadAccept:
            // Well formed, but computed from a fresh random key instead of the client's, so it
            // does not match.
            answer = channel::format_upgrade_response(*channel::websocket_accept_key(channel::new_websocket_key()));
            break;
        case Behaviour::Http10:
            answer = channel::format_upgrade_response(*accept);
            // "HTTP/1.1" is 8 characters long; the rest of the answer stays valid.
            answer.replace(0, 8, "HTTP/1.0");
            break;
        case Behaviour::AnswerWithFrame:
            // An unmasked final text frame of 5 bytes, sent in the same write as the head. The
            // literal is split because "ea" would otherwise be read as more digits of the hex
            // escape.
            answer = channel::format_upgrade_response(*accept) + "\x81\x05" "early";
            break;
        default:
            answer = channel::format_upgrade_response(*accept);
            break;
    }
    asio::write(*stream, asio::buffer(answer), ec);
    if (ec) return true;
    // The connection is kept open, so that it is the client that has to give up on the answer.
    if (behaviour == Behaviour::BadAccept || behaviour == Behaviour::Http10) {
        hold(stream->next_layer());
        return true;
    }
    if (behaviour == Behaviour::Hand) {
        std::lock_guard lock(mu_);
        handed_.push_back(Upgraded{stream, head});
        handed_cv_.notify_all();
        return false;
    }
    echo(*stream);
    return true;
}

}  // namespace qv::forwarder_testing
