// Throughput of one forwarder tunnel (local WebSocket in, mutual TLS to an in-process gateway
// out) beside `socat -b 65536` relaying plain TCP on loopback, measured in the same rounds.
//   forwarder_bench [bytes [rounds]]   (default 512 MiB, 9 rounds; QV_BENCH_BYTES also sets the size)
// Each run sends the bytes one way as binary messages of one size, from a local client through
// the relay to a gateway that reads and drops them; the socat run sends the same bytes in writes
// of that size to a sink through socat. Both sides get the same socket options: the bench's own
// sockets (sender, receiver) set no-delay on either side, and socat's two sockets get what the
// forwarder sets on its own. The machine is shared, so a round runs socat and the forwarder one
// after the other, in turns which goes first, and the figure is the median of the per-round
// ratios with their minimum and maximum. The CPU seconds are those of the median round's runs:
// the sender, the relay (the forwarder's threads, or socat) and the receiver. The gateway end is
// lean, so that it is not what the figure measures. A third line gives the floor that TLS itself
// sets: the same messages written straight to the gateway through the forwarder's TLS stream,
// with no relay. Then the relay's CPU per GiB beside its bound, socat's relay CPU and the CPU
// that sealing the same bytes takes alone (in records of the message's size, at most 16 KiB),
// both measured in the same round, as the median of the per-round ratios. Last, the ratio of
// throughput that a relay doing nothing but socat's work and that sealing would reach.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "adapter/remote/forwarder.hpp"
#include "test_gateway.hpp"
#include "tls.hpp"
#include "ws/codec.hpp"
#include "ws/handshake.hpp"

extern char** environ;

namespace {

using qv::forwarder_testing::Tcp;
using WallClock = std::chrono::steady_clock;

double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Run {
    double mbps = 0, sender_cpu = 0, relay_cpu = 0, receiver_cpu = 0;
};

// The runs of one side, one per round, in round order.
using Runs = std::vector<Run>;

struct Spread {
    double min = 0, median = 0, max = 0;
    std::size_t median_round = 0;
};

// Of the per-round ratios a[i] / b[i]; an even count takes the lower middle round.
Spread ratios(const Runs& a, const Runs& b) {
    std::vector<std::pair<double, std::size_t>> r;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.emplace_back(a[i].mbps / b[i].mbps, i);
    if (r.empty()) return {};
    std::sort(r.begin(), r.end());
    const auto& mid = r[(r.size() - 1) / 2];
    return {r.front().first, mid.first, r.back().first, mid.second};
}

// Of the per-round ratios of the forwarder's relay CPU to the bound: socat's relay CPU of the same
// round and the sealing of the same bytes, measured in that round too.
Spread cpu_ratios(const Runs& fw, const Runs& so, const std::vector<double>& seal) {
    std::vector<std::pair<double, std::size_t>> r;
    for (std::size_t i = 0; i < fw.size() && i < so.size() && i < seal.size(); ++i) {
        r.emplace_back(fw[i].relay_cpu / (so[i].relay_cpu + seal[i]), i);
    }
    if (r.empty()) return {};
    std::sort(r.begin(), r.end());
    const auto& mid = r[(r.size() - 1) / 2];
    return {r.front().first, mid.first, r.back().first, mid.second};
}

// The forwarder sets no option of its own on its sockets; socat's sockets get the same.
constexpr bool kRelayNoDelay = false;

// Every socket of the bench's own, on either side: the senders write whole messages and the
// receivers only read, so no-delay only keeps a sender's last small segment from waiting.
void bench_socket_options(Tcp::socket& s) { s.set_option(Tcp::no_delay(true)); }

double mbps(std::size_t bytes, WallClock::duration d) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

Tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
    Tcp::socket s(io);
    s.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port));
    bench_socket_options(s);
    return s;
}

// The gateway's end, as lean as a real gateway would be, so that the figure is the
// forwarder's and not the receiver's: OpenSSL on the socket through a large read buffer (a
// system call per many records rather than per record), no Asio layer, and the frames walked
// and unmasked in place as they come. The buffer is a BIO of its own: OpenSSL's read-ahead
// moves what is left of its buffer to the front before every record, which at this size costs
// more than the decryption.
class SinkGateway {
public:
    SinkGateway() : ctx_(SSL_CTX_new(TLS_server_method())) {
        const auto& pki = qv::forwarder_testing::gateway_pki();
        auto pem = [](const std::string& text) { return BIO_new_mem_buf(text.data(), static_cast<int>(text.size())); };
        BIO* cert_bio = pem(pki.server.cert);
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        BIO* key_bio = pem(pki.server.key);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        BIO* ca_bio = pem(pki.ca.cert);
        X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
        if (!cert || !key || !ca || SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1 ||
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca) != 1) {
            std::fprintf(stderr, "the benchmark's gateway could not be set up\n");
            std::exit(1);
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        X509_free(ca);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        BIO_free(ca_bio);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        acceptor_.open(Tcp::v4());
        acceptor_.bind(Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
    }
    ~SinkGateway() { SSL_CTX_free(ctx_); }
    SinkGateway(const SinkGateway&) = delete;
    SinkGateway& operator=(const SinkGateway&) = delete;

    qv::remote::TunnelTarget target(const std::string& path) const {
        const auto& pki = qv::forwarder_testing::gateway_pki();
        return {"127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()), path, pki.ca.cert, pki.fingerprint,
                pki.device.cert, pki.device.key};
    }

    // One upgraded connection: accepted, TLS handshake done, the upgrade answered 101.
    struct Connection {
        Tcp::socket socket;
        SSL* ssl = nullptr;
        explicit Connection(asio::io_context& io) : socket(io) {}
        ~Connection() {
            if (ssl) SSL_free(ssl);
        }
    };
    std::unique_ptr<Connection> accept_upgraded() {
        auto c = std::make_unique<Connection>(io_);
        acceptor_.accept(c->socket);
        bench_socket_options(c->socket);
        c->ssl = SSL_new(ctx_);
        BIO* wire = BIO_new_socket(c->socket.native_handle(), BIO_NOCLOSE);
        BIO* buffered = BIO_new(BIO_f_buffer());
        BIO_set_read_buffer_size(buffered, kReadBuffer);
        BIO_up_ref(wire);  // one reference for each direction
        SSL_set_bio(c->ssl, BIO_push(buffered, wire), wire);
        if (SSL_accept(c->ssl) != 1) return nullptr;
        std::string head;
        char ch = 0;
        while (!head.ends_with("\r\n\r\n") && head.size() < 65536 && SSL_read(c->ssl, &ch, 1) == 1) head += ch;
        std::string key;
        for (std::string_view v : qv::channel::header_values(head, "sec-websocket-key")) key = std::string(v);
        auto accept = qv::channel::websocket_accept_key(key);
        if (!accept) return nullptr;
        const std::string answer = qv::channel::format_upgrade_response(*accept);
        if (SSL_write(c->ssl, answer.data(), static_cast<int>(answer.size())) != static_cast<int>(answer.size())) {
            return nullptr;
        }
        return c;
    }

    // Reads frames until `total` payload bytes have come or the stream ends; the bytes that came.
    static std::size_t receive_frames(SSL* ssl, std::size_t total) {
        std::vector<std::uint8_t> buf(1 << 16);
        std::uint8_t header[14];
        std::size_t header_len = 0, payload_left = 0, key_at = 0, got = 0;
        std::uint8_t key[4] = {0, 0, 0, 0};
        while (got < total) {
            const int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (r <= 0) break;
            const std::size_t n = static_cast<std::size_t>(r);
            for (std::size_t i = 0; i < n;) {
                if (payload_left > 0) {
                    const std::size_t take = std::min(payload_left, n - i);
                    const std::uint8_t turned[4] = {key[key_at & 3], key[(key_at + 1) & 3], key[(key_at + 2) & 3],
                                                    key[(key_at + 3) & 3]};
                    qv::channel::apply_mask(std::span(buf.data() + i, take), turned);
                    key_at += take;
                    payload_left -= take;
                    got += take;
                    i += take;
                    continue;
                }
                header[header_len++] = buf[i++];
                if (header_len < 2) continue;
                const std::size_t code = header[1] & 0x7F;
                const std::size_t need = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((header[1] & 0x80) ? 4 : 0);
                if (header_len < need) continue;
                std::uint64_t len = code;
                if (code >= 126) {
                    len = 0;
                    for (std::size_t k = 2; k < need - 4; ++k) len = (len << 8) | header[k];
                }
                std::memcpy(key, header + need - 4, 4);
                key_at = 0;
                payload_left = len;
                header_len = 0;
            }
        }
        return got;
    }

    static constexpr int kReadBuffer = 1 << 18;

private:
    SSL_CTX* ctx_;
    asio::io_context io_;
    Tcp::acceptor acceptor_{io_};
};

// The cipher the gateway picks from what the forwarder offers, alone: CPU seconds to seal
// `total` bytes in TLS records of 16 KiB, as the relay must on top of moving them.
constexpr const char* kSealCipherName = "AES-256-GCM";
constexpr std::size_t kLargestRecord = 16384;
double seal_seconds(std::size_t total, std::size_t record_size = kLargestRecord) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> key(32, 7), iv(12, 9), record(record_size, 0x5A), sealed(record_size), tag(16);
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) std::exit(1);
    const double start = thread_cpu();
    for (std::size_t done = 0; done < total; done += record.size()) {
        int n = 0;
        iv[11] = static_cast<std::uint8_t>(done / record.size());  // a fresh nonce per record, one key, as TLS has
        if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1 ||
            EVP_EncryptUpdate(ctx, sealed.data(), &n, record.data(), static_cast<int>(record.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
            std::exit(1);
        }
    }
    const double spent = thread_cpu() - start;
    EVP_CIPHER_CTX_free(ctx);
    return spent;
}

// One tunnel through a listener of the forwarder; the gateway's end reads in this thread.
Run tunnel(std::uint16_t port, SinkGateway& gateway, std::size_t total, std::size_t size) {
    asio::io_context io;
    Tcp::socket local = connect_to(io, port);
    const std::string key = qv::channel::new_websocket_key();
    const std::string request = qv::channel::format_upgrade_request("127.0.0.1", "/", key);
    asio::write(local, asio::buffer(request));
    auto upstream = gateway.accept_upgraded();
    std::string answer = qv::forwarder_testing::read_head(local);
    if (!answer.starts_with("HTTP/1.1 101") || !upstream) {
        std::fprintf(stderr, "the tunnel did not open: %s\n", answer.c_str());
        std::exit(1);
    }
    Run run;
    const double cpu_before = process_cpu();
    const auto start = WallClock::now();
    std::thread sender([&] {
        const double cpu = thread_cpu();
        std::vector<std::uint8_t> message(size, 0x5A);
        qv::channel::WsWriter<Tcp::socket&> out(local, qv::channel::WsRole::Client);
        for (std::size_t sent = 0; sent < total; sent += size) {
            if (!out.write_binary(message)) std::abort();
        }
        run.sender_cpu = thread_cpu() - cpu;
    });
    const double cpu = thread_cpu();
    const std::size_t got = SinkGateway::receive_frames(upstream->ssl, total);
    if (got < total) {
        std::fprintf(stderr, "the tunnel ended after %zu bytes\n", got);
        std::exit(1);
    }
    run.receiver_cpu = thread_cpu() - cpu;
    const auto elapsed = WallClock::now() - start;
    sender.join();
    run.relay_cpu = process_cpu() - cpu_before - run.sender_cpu - run.receiver_cpu;
    run.mbps = mbps(got, elapsed);
    std::error_code ignored;
    local.close(ignored);
    return run;
}

// The floor under the tunnel: the same messages written straight to the gateway through the
// forwarder's own TLS stream and configuration, no relay between.
Run tls_direct(SinkGateway& gateway, std::size_t total, std::size_t size) {
    const auto target = gateway.target("/v1/tunnel/bench/viewer");
    auto config = qv::channel::client_config_with_identity(target.ca_pem, target.fingerprint, target.device_cert_pem,
                                                           target.device_key_pem);
    if (!config) std::exit(1);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    if (!config->configure(ctx.native_handle())) std::exit(1);
    std::promise<bool> upgraded;
    std::promise<void> go;
    Run run;
    std::thread sender([&] {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto tls = co_await qv::remote::connect_upstream_tls(ctx, "127.0.0.1", target.address,
                                                                     std::chrono::seconds(10));
                if (!tls) {
                    upgraded.set_value(false);
                    co_return;
                }
                if (kRelayNoDelay) (*tls)->lowest_layer().set_option(Tcp::no_delay(true));
                const std::string request =
                    qv::channel::format_upgrade_request("127.0.0.1", target.path, qv::channel::new_websocket_key());
                std::error_code ec;
                co_await asio::async_write(**tls, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
                auto head = co_await qv::remote::read_http_head(**tls, (*tls)->next_layer(), std::chrono::seconds(10));
                const bool ok = !ec && head && head->starts_with("HTTP/1.1 101");
                upgraded.set_value(ok);
                if (!ok) co_return;
                go.get_future().wait();
                const double cpu = thread_cpu();
                std::vector<std::uint8_t> message(size, 0x5A);
                std::span<const std::uint8_t> bytes = message;
                qv::channel::WsWriter<qv::remote::TlsStream&> out(**tls, qv::channel::WsRole::Client);
                for (std::size_t sent = 0; sent < total; sent += size) {
                    if (!co_await out.async_write_binary(bytes)) std::abort();
                }
                run.sender_cpu = thread_cpu() - cpu;
            },
            asio::detached);
        io.run();
    });
    auto upstream = gateway.accept_upgraded();
    if (!upstream || !upgraded.get_future().get()) {
        std::fprintf(stderr, "the direct TLS connection did not open\n");
        std::exit(1);
    }
    const auto start = WallClock::now();
    go.set_value();
    const double cpu = thread_cpu();
    const std::size_t got = SinkGateway::receive_frames(upstream->ssl, total);
    run.receiver_cpu = thread_cpu() - cpu;
    const auto elapsed = WallClock::now() - start;
    sender.join();
    run.mbps = mbps(got, elapsed);
    return run;
}

// `socat -b 65536` between a listener of its own and a sink in this thread.
Run socat_relay(std::size_t total, std::size_t size) {
    asio::io_context io;
    Tcp::acceptor sink(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Tcp::acceptor probe(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t relay_port = probe.local_endpoint().port();
    probe.close();
    // socat's sockets get the options the forwarder sets on its own.
    const std::string options = kRelayNoDelay ? ",nodelay" : "";
    const std::string listen = "TCP-LISTEN:" + std::to_string(relay_port) + ",bind=127.0.0.1,reuseaddr" + options;
    const std::string onward = "TCP:127.0.0.1:" + std::to_string(sink.local_endpoint().port()) + options;
    std::vector<std::string> args = {"socat", "-b", "65536", listen, onward};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "socat could not be started (bash scripts/setup.sh installs it)\n");
        std::exit(1);
    }
    Tcp::socket local(io);
    for (int i = 0; i < 500; ++i) {  // until socat listens
        std::error_code ec;
        local.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), relay_port), ec);
        if (!ec) break;
        local.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bench_socket_options(local);
    Tcp::socket receiver(io);
    sink.accept(receiver);
    bench_socket_options(receiver);
    Run run;
    const auto start = WallClock::now();
    std::thread sender([&] {
        const double cpu = thread_cpu();
        std::vector<std::uint8_t> chunk(size, 0x5A);
        for (std::size_t sent = 0; sent < total; sent += size) asio::write(local, asio::buffer(chunk));
        local.shutdown(Tcp::socket::shutdown_send);
        run.sender_cpu = thread_cpu() - cpu;
    });
    const double cpu = thread_cpu();
    std::vector<std::uint8_t> buf(65536), dst(65536);
    std::size_t got = 0;
    std::error_code ec;
    while (got < total) {
        std::size_t n = receiver.read_some(asio::buffer(buf), ec);
        if (ec) break;
        std::memcpy(dst.data(), buf.data(), n);
        got += n;
    }
    run.receiver_cpu = thread_cpu() - cpu;
    const auto elapsed = WallClock::now() - start;
    sender.join();
    receiver.close();
    local.close();
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) == pid) {
        run.relay_cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    }
    run.mbps = mbps(got, elapsed);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = std::size_t{1} << 29;
    if (const char* env = std::getenv("QV_BENCH_BYTES")) total = std::strtoull(env, nullptr, 10);
    if (argc > 1) total = std::strtoull(argv[1], nullptr, 10);
    int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    if (rounds < 1) rounds = 1;
    signal(SIGPIPE, SIG_IGN);

    SinkGateway gateway;
    auto runtime = qv::remote::forwarder_runtime();
    if (!runtime) return 1;
    auto listener = qv::remote::start_tunnel_listener(
        **runtime, std::make_shared<const qv::remote::TunnelTarget>(gateway.target("/v1/tunnel/bench/viewer")));
    if (!listener) return 1;

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("one forwarder tunnel (WebSocket in, TLS out) beside socat -b 65536 (plain TCP), %zu bytes per run, "
                "%d alternating rounds; load average %.2f %.2f %.2f\n",
                total, rounds, load[0], load[1], load[2]);
    std::printf("socket options on both sides: the bench's senders and receivers no-delay; the relay's own sockets "
                "%s (the forwarder's choice, given to socat too)\n",
                kRelayNoDelay ? "no-delay" : "the system's defaults");
    std::printf("the gateway end is as lean as a real gateway: OpenSSL straight on its socket through a %d KiB read "
                "buffer, frames walked and unmasked in place, no Asio layer\n",
                SinkGateway::kReadBuffer / 1024);
    // For a profiler, or to compare two builds run by turns: QV_BENCH_ONLY=socat|tunnel|direct runs
    // that one alone and prints each run's throughput and relay CPU, QV_BENCH_SIZE=<bytes> one
    // message size.
    const std::string only = std::getenv("QV_BENCH_ONLY") ? std::getenv("QV_BENCH_ONLY") : "";
    std::vector<std::size_t> sizes = {65536, 4096};
    if (const char* size = std::getenv("QV_BENCH_SIZE")) sizes = {std::strtoull(size, nullptr, 10)};
    double socat_relay_cpu = 0;  // of the median 64 KiB round
    const double per_gib = static_cast<double>(std::size_t{1} << 30) / static_cast<double>(total);
    for (std::size_t size : sizes) {
        Runs fw, so, direct;
        std::vector<double> seal;
        // TLS records hold at most 16 KiB; a smaller message is sealed as a record of its own in
        // the bound, the cost of a record being what it adds over the bytes.
        const std::size_t record = std::min(size, kLargestRecord);
        for (int i = 0; i < rounds; ++i) {
            if (only.empty()) seal.push_back(seal_seconds(total, record));
            // Which side goes first alternates, so that a drift in the machine's load favours neither.
            const bool socat_first = i % 2 == 0;
            if (socat_first && (only.empty() || only == "socat")) so.push_back(socat_relay(total, size));
            if (only.empty() || only == "tunnel") fw.push_back(tunnel(listener->port, gateway, total, size));
            if (!socat_first && (only.empty() || only == "socat")) so.push_back(socat_relay(total, size));
            if (only.empty() || only == "direct") direct.push_back(tls_direct(gateway, total, size));
        }
        if (!only.empty()) {
            for (const Runs* runs : {&so, &fw, &direct}) {
                for (const Run& r : *runs) {
                    std::printf("message %5zu B: %s %8.1f MB/s  relay CPU s per GiB %.3f\n", size, only.c_str(),
                                r.mbps, r.relay_cpu * per_gib);
                }
            }
            continue;
        }
        const double goal = size >= 65536 ? 0.75 : 0.6;
        const Spread ratio = ratios(fw, so);
        const Spread floor = ratios(direct, so);
        const Run& s = so[ratio.median_round];
        const Run& f = fw[ratio.median_round];
        if (size == 65536) socat_relay_cpu = s.relay_cpu;
        std::printf("message %5zu B: forwarder / socat per round  min %.2fx  median %.2fx  max %.2fx  (goal median >= "
                    "%.2fx: %s)\n",
                    size, ratio.min, ratio.median, ratio.max, goal, ratio.median >= goal ? "met" : "missed");
        std::printf("                median round: socat %8.1f MB/s  forwarder %8.1f MB/s\n", s.mbps, f.mbps);
        std::printf("                CPU s  socat: sender %.3f relay %.3f receiver %.3f | forwarder: sender %.3f "
                    "relay %.3f gateway %.3f\n",
                    s.sender_cpu, s.relay_cpu, s.receiver_cpu, f.sender_cpu, f.relay_cpu, f.receiver_cpu);
        std::printf("                TLS straight to the gateway, no relay, / socat per round: min %.2fx  median %.2fx  "
                    "max %.2fx (%.1f MB/s in the median round)\n",
                    floor.min, floor.median, floor.max, direct[floor.median_round].mbps);
        // CPU per GiB moved: the forwarder's relay beside what socat's relay and the sealing of
        // the same bytes take, like with like in each round.
        const Spread cpu = cpu_ratios(fw, so, seal);
        const std::size_t m = cpu.median_round;
        std::printf("                relay CPU s per GiB (round of the median CPU ratio): forwarder %.3f | bound %.3f "
                    "= socat's relay %.3f + %s sealing in %zu B records %.3f\n",
                    fw[m].relay_cpu * per_gib, (so[m].relay_cpu + seal[m]) * per_gib, so[m].relay_cpu * per_gib,
                    kSealCipherName, record, seal[m] * per_gib);
        std::printf("                forwarder relay CPU / bound per round  min %.2fx  median %.2fx  max %.2fx",
                    cpu.min, cpu.median, cpu.max);
        // The goal is set for the large messages; a small one's bound counts a record per message,
        // which the relay, sealing what comes together in full records, need not pay.
        constexpr double kCpuGoal = 1.05;
        if (size >= 65536) {
            std::printf("  (goal median <= %.2fx: %s)", kCpuGoal, cpu.median <= kCpuGoal ? "met" : "missed");
        }
        std::printf("\n");
    }
    // What bounds the ratio: the relay does socat's work (read and write the bytes) and encrypts
    // them too, as socat only copies.
    if (only.empty()) {
        const double seal = seal_seconds(total);
        std::printf("%s alone: %.3f s of CPU to seal the bytes of one run in 16 KiB records (%.0f MB/s)\n",
                    kSealCipherName, seal, static_cast<double>(total) / 1e6 / seal);
        if (socat_relay_cpu > 0) {
            std::printf("bound at 64 KiB: a relay that added nothing but sealing to socat's %.3f s would reach %.2fx\n",
                        socat_relay_cpu, socat_relay_cpu / (socat_relay_cpu + seal));
        }
    }
    std::fflush(stdout);
    std::_Exit(0);  // the forwarder's threads are never shut down
}
