// Pinned TLS configurations against real servers: an in-test Asio server and `openssl s_server`.
// Every certificate is made here and every pin is computed from it at test time.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fingerprint.hpp"
#include "https_server.hpp"
#include "pairing.hpp"
#include "support.hpp"
#include "tls.hpp"
#include "tls_curl.hpp"
#include "ws/codec.hpp"

namespace qv::channel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::CertOptions;
using testing::make_certificate;
using testing::Pem;

struct Pki {
  Pem ca, other_ca;
  Pem gateway;            // from ca, keyUsage=digitalSignature
  Pem gateway_other_key;  // from ca, another key
  Pem gateway_client_eku; // from ca, gateway key, EKU clientAuth only
  Pem gateway_expired;    // self-signed, gateway key, expired
  Pem gateway_sgc_only;   // from ca, gateway key, EKU Server Gated Crypto only
  Pem gateway_sha1;       // from ca, gateway key, signed with SHA-1
  Pem device;             // from ca, device key (PKCS#8 from the library)
  Pem gateway_pss;        // from ca, an RSA-PSS key, which no offered scheme signs with
  std::string gateway_pin, other_pin, pss_pin;
};

const Pki& pki() {
  static const Pki p = [] {
    Pki k;
    k.ca = make_certificate(testing::ca_options("gateway ca"), nullptr);
    k.other_ca = make_certificate(testing::ca_options("unrelated ca"), nullptr);
    CertOptions gw = testing::leaf_options("gateway");
    gw.subject_alt_name = "DNS:gateway.invalid";
    k.gateway = make_certificate(gw, &k.ca);
    k.gateway_other_key = make_certificate(gw, &k.ca);
    gw.key_pem = k.gateway.key;
    gw.extended_key_usage = "clientAuth";
    k.gateway_client_eku = make_certificate(gw, &k.ca);
    gw.extended_key_usage = "msSGC,nsSGC";
    k.gateway_sgc_only = make_certificate(gw, &k.ca);
    gw.extended_key_usage = "";
    gw.sha1_signature = true;
    k.gateway_sha1 = make_certificate(gw, &k.ca);
    CertOptions expired = testing::leaf_options("expired gateway");
    expired.key_pem = k.gateway.key;
    expired.not_before_days = -30;
    expired.not_after_days = -1;
    k.gateway_expired = make_certificate(expired, nullptr);
    CertOptions dev = testing::leaf_options("device");
    dev.extended_key_usage = "clientAuth";
    dev.key_pem = generate_device_keypair()->private_key_pem;
    k.device = make_certificate(dev, &k.ca);
    CertOptions pss = testing::leaf_options("rsa-pss gateway");
    pss.key_algorithm = "RSA-PSS";
    k.gateway_pss = make_certificate(pss, &k.ca);
    k.gateway_pin = *certificate_pem_fingerprint(k.gateway.cert);
    k.other_pin = *certificate_pem_fingerprint(k.gateway_other_key.cert);
    k.pss_pin = *certificate_pem_fingerprint(k.gateway_pss.cert);
    return k;
  }();
  return p;
}

// Accepts one connection, echoes what the client sends once, then closes.
class TestTlsServer {
 public:
  struct Options {
    const Pem* cert;
    const Pem* client_ca = nullptr;  // require a client certificate issued by this CA
    bool tls12_only = false;
    bool http = false;  // answer one HTTP request with 200 "ok" instead of echoing
  };

  explicit TestTlsServer(Options o) : ctx_(asio::ssl::context::tls_server), acceptor_(io_), http_(o.http) {
    // The server serves whatever the case needs (SHA-1 signatures included); the client decides.
    SSL_CTX_set_security_level(ctx_.native_handle(), 0);
    ctx_.use_certificate_chain(asio::buffer(o.cert->cert));
    ctx_.use_private_key(asio::buffer(o.cert->key), asio::ssl::context::pem);
    if (o.tls12_only) SSL_CTX_set_max_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    if (o.client_ca) {
      ctx_.add_certificate_authority(asio::buffer(o.client_ca->cert));
      ctx_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // A client that never connects, or stops halfway through, leaves the server blocked in accept,
  // the handshake or a read, which a close from this thread does not end: shut both sockets down.
  ~TestTlsServer() {
    testing::unblock(acceptor_.native_handle());
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (open_) testing::unblock(open_->lowest_layer().native_handle());
    }
    thread_.join();
    std::error_code ec;
    acceptor_.close(ec);
  }
  unsigned short port() const { return port_; }

 private:
  void serve() {
    asio::ssl::stream<tcp::socket> s(io_, ctx_);
    std::error_code ec;
    acceptor_.accept(s.lowest_layer(), ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      open_ = &s;
    }
    struct Forget {
      TestTlsServer* server;
      ~Forget() {
        std::lock_guard lock(server->mu_);
        server->open_ = nullptr;
      }
    } forget{this};
    s.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    if (http_) {
      std::string head;
      asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) return;
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")), ec);
      s.shutdown(ec);
      return;
    }
    char buf[5];
    asio::read(s, asio::buffer(buf), ec);
    if (ec) return;
    asio::write(s, asio::buffer(buf), ec);
    s.shutdown(ec);
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  asio::ssl::stream<tcp::socket>* open_ = nullptr;  // the connection being served, under mu_
  bool http_ = false;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct ClientOutcome {
  bool echoed = false;
  std::optional<std::string> refusal;  // the verifier's own text, if it refused
  std::string error;
};

// Connects with the config applied to an Asio context, asking for a name that no certificate carries.
ClientOutcome connect_asio(const TlsClientConfig& config, unsigned short port, const std::string& expected = "ping\n") {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ClientOutcome out;
  if (auto r = config.configure(ctx.native_handle()); !r) {
    out.error = channel_fault_text(r.error());
    return out;
  }
  asio::ssl::stream<tcp::socket> s(io, ctx);
  SSL_set_tlsext_host_name(s.native_handle(), "not-the-gateway.invalid");
  std::error_code ec;
  s.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // A server (openssl s_server among them) that stalls ends the handshake and reads below.
  testing::Deadline deadline(30s, [&] { testing::unblock(s.lowest_layer().native_handle()); });
  if (!ec) s.handshake(asio::ssl::stream_base::client, ec);
  out.refusal = pinned_verifier_refusal(s.native_handle());
  if (ec) {
    out.error = ec.message();
    return out;
  }
  asio::write(s, asio::buffer(std::string("ping\n")), ec);
  // Under TLS 1.3 a refused client certificate shows only here, on the first read.
  std::string got(expected.size(), '\0');
  if (!ec) asio::read(s, asio::buffer(got), ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  out.echoed = got == expected;
  return out;
}

// The same through the configuration's own context and a plain SSL object.
ClientOutcome connect_native(const TlsClientConfig& config, unsigned short port) {
  asio::io_context io;
  tcp::socket sock(io);
  ClientOutcome out;
  std::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  testing::Deadline deadline(30s, [&] { testing::unblock(sock.native_handle()); });
  SSL* ssl = SSL_new(config.native_handle());
  SSL_set_fd(ssl, sock.native_handle());
  char buf[5] = {};
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, "ping\n", 5) == 5) {
    int n = 0, got = 0;
    while (got < 5 && (n = SSL_read(ssl, buf + got, 5 - got)) > 0) got += n;
    out.echoed = got == 5 && std::string(buf, 5) == "ping\n";
  } else {
    out.error = "handshake failed";
  }
  out.refusal = pinned_verifier_refusal(ssl);
  SSL_free(ssl);
  return out;
}

Result<TlsClientConfig> identity_config(const Pem& roots, const std::string& pin) {
  return client_config_with_identity(roots.cert, pin, pki().device.cert, pki().device.key);
}

TEST(PinnedTls, AgainstInTestServer) {
  const Pki& k = pki();
  const std::string mismatch = "unexpected error: server certificate fingerprint does not match the pin";
  const std::string no_chain = "unexpected error: server certificate does not chain to the pinned CA";
  struct Case {
    const char* name;
    TestTlsServer::Options server;
    std::function<Result<TlsClientConfig>()> config;
    bool echoed;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"pin only, right pin", {&k.gateway}, [&] { return pinned_client_config(k.gateway_pin); }, true, std::nullopt},
      {"pin only, expired self-signed with the pinned key", {&k.gateway_expired},
       [&] { return pinned_client_config(k.gateway_pin); }, true, std::nullopt},
      {"pin only, wrong pin", {&k.gateway}, [&] { return pinned_client_config(k.other_pin); }, false, mismatch},
      {"identity, right pin and chain", {&k.gateway, &k.ca}, [&] { return identity_config(k.ca, k.gateway_pin); },
       true, std::nullopt},
      {"identity over TLS 1.2", {&k.gateway, &k.ca, true}, [&] { return identity_config(k.ca, k.gateway_pin); }, true,
       std::nullopt},
      {"identity, valid chain but another key", {&k.gateway_other_key, &k.ca},
       [&] { return identity_config(k.ca, k.gateway_pin); }, false, mismatch},
      {"identity, CA mismatch", {&k.gateway, &k.ca}, [&] { return identity_config(k.other_ca, k.gateway_pin); }, false,
       no_chain},
      {"identity, pinned key that does not chain", {&k.gateway_expired, &k.ca},
       [&] { return identity_config(k.ca, k.gateway_pin); }, false, no_chain},
      {"identity, server certificate only for client auth", {&k.gateway_client_eku, &k.ca},
       [&] { return identity_config(k.ca, k.gateway_pin); }, false, no_chain},
      {"identity, server certificate only for Server Gated Crypto", {&k.gateway_sgc_only, &k.ca},
       [&] { return identity_config(k.ca, k.gateway_pin); }, false, no_chain},
      {"identity, server certificate signed with SHA-1", {&k.gateway_sha1, &k.ca},
       [&] { return identity_config(k.ca, k.gateway_pin); }, false, no_chain},
      {"pin only, SHA-1 signed certificate with the pinned key", {&k.gateway_sha1},
       [&] { return pinned_client_config(k.gateway_pin); }, true, std::nullopt},
      {"identity, server refuses the client certificate", {&k.gateway, &k.other_ca},
       [&] { return identity_config(k.ca, k.gateway_pin); }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = c.config();
    ASSERT_TRUE(config) << c.name << ": " << channel_fault_text(config.error());
    TestTlsServer server(c.server);
    auto out = connect_asio(*config, server.port());
    EXPECT_EQ(out.echoed, c.echoed) << c.name << ": " << out.error;
    EXPECT_EQ(out.refusal, c.refusal) << c.name;
    EXPECT_EQ(config->last_refusal(), c.refusal) << c.name;
  }
}

TEST(PinnedTls, OwnContextWorksWithoutAsio) {
  const Pki& k = pki();
  {
    auto config = identity_config(k.ca, k.gateway_pin);
    ASSERT_TRUE(config);
    TestTlsServer server({&k.gateway, &k.ca});
    EXPECT_TRUE(connect_native(*config, server.port()).echoed);
  }
  {
    auto config = pinned_client_config(k.other_pin);
    ASSERT_TRUE(config);
    TestTlsServer server({&k.gateway});
    auto out = connect_native(*config, server.port());
    EXPECT_FALSE(out.echoed);
    EXPECT_EQ(out.refusal, "unexpected error: server certificate fingerprint does not match the pin");
  }
}

TEST(PinnedTls, AgainstOpensslServer) {
  if (testing::find_on_path("openssl").empty()) GTEST_SKIP() << "openssl not on PATH";
  const Pki& k = pki();
  const testing::TempDir scratch;
  const std::string& dir = scratch.path();
  testing::write_file(dir + "/gw.pem", k.gateway.cert);
  testing::write_file(dir + "/gw.key", k.gateway.key);
  testing::write_file(dir + "/ca.pem", k.ca.cert);
  struct Case {
    const char* name;
    std::string pin;
    bool echoed;
  };
  const Case cases[] = {{"right pin", k.gateway_pin, true}, {"wrong pin", k.other_pin, false}};
  for (const auto& c : cases) {
    // A free port: bind to 0, note it, release it for the server.
    unsigned short port;
    {
      asio::io_context io;
      tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
    }
    testing::Subprocess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                                "-cert", dir + "/gw.pem", "-key", dir + "/gw.key", "-CAfile", dir + "/ca.pem",
                                "-Verify", "1", "-rev"});
    ASSERT_TRUE(server.started());
    // s_server accepts once it prints ACCEPT; the bound only ends a server that never starts.
    bool ready = false;
    while (auto line = server.read_line(60000)) {
      if (line->find("ACCEPT") != std::string::npos) {
        ready = true;
        break;
      }
    }
    ASSERT_TRUE(ready) << c.name;
    auto config = identity_config(k.ca, c.pin);
    ASSERT_TRUE(config);
    auto out = connect_asio(*config, port, "gnip\n");
    EXPECT_EQ(out.echoed, c.echoed) << c.name << ": " << out.error;
    if (!c.echoed) {
      EXPECT_EQ(out.refusal, "unexpected error: server certificate fingerprint does not match the pin");
    }
  }
}

// The server's handshake signature, which the TLS layer checks itself: only the offered schemes are
// accepted, and a signature that does not verify is refused, each with its own text.
TEST(PinnedTls, HandshakeSignatures) {
  const Pki& k = pki();
  const std::string offered = "0503,0403,0603,0807,0806,0805,0804,0601,0501,0401";
  const std::string unadvertised = "unexpected error: signed handshake with unadvertised signature scheme";
  const std::string bad = "unexpected error: handshake signature verification failed";
  auto pin = [](const std::string& p) { return [p] { return pinned_client_config(p); }; };
  struct Case {
    const char* name;
    testing::SigningPeer::Options server;
    std::function<Result<TlsClientConfig>()> config;
    std::optional<std::string> refusal;  // nullopt: the handshake succeeds
  };
  const Case cases[] = {
      {"an offered scheme", {&k.gateway}, pin(k.gateway_pin), std::nullopt},
      {"TLS 1.3, RSA-PSS with an RSA-PSS key", {&k.gateway_pss, false, "0809"}, pin(k.pss_pin), unadvertised},
      {"TLS 1.2, RSA-PSS with an RSA-PSS key", {&k.gateway_pss, true, "0809"}, pin(k.pss_pin), unadvertised},
      // Never offered, and refused whatever security level the system's configuration sets.
      {"TLS 1.2, ECDSA with SHA-1", {&k.gateway, true, "0203"}, pin(k.gateway_pin), unadvertised},
      {"TLS 1.3, a corrupt signature", {&k.gateway, false, "", true}, pin(k.gateway_pin), bad},
      {"TLS 1.2, a corrupt signature", {&k.gateway, true, "", true}, pin(k.gateway_pin), bad},
      {"a corrupt signature after a good chain and pin", {&k.gateway, false, "", true},
       [&] { return identity_config(k.ca, k.gateway_pin); }, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = c.config();
    ASSERT_TRUE(config) << channel_fault_text(config.error());
    testing::SigningPeer server(c.server);
    auto out = connect_asio(*config, server.port());
    EXPECT_EQ(server.next_offer(), offered);
    EXPECT_EQ(out.echoed, !c.refusal) << out.error;
    EXPECT_EQ(out.refusal, c.refusal) << out.error;
    EXPECT_EQ(config->last_refusal(), c.refusal);
  }
}

// One GET with the handle's TLS settings as they stand; the body lands in `body`.
CURLcode curl_fetch(CURL* h, const std::string& url, std::string& body) {
  body.clear();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);  // only ends a server that never answers
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, sz * n);
    return sz * n;
  });
  return curl_easy_perform(h);
}

// The configuration through libcurl's SSL-context hook, as the gateway HTTPS client uses it.
TEST(PinnedTls, ThroughLibcurl) {
  const Pki& k = pki();
  struct Case {
    const char* name;
    std::string pin;
    bool ok;
  };
  const Case cases[] = {{"right pin", k.gateway_pin, true}, {"wrong pin", k.other_pin, false}};
  for (const auto& c : cases) {
    auto config = identity_config(k.ca, c.pin);
    ASSERT_TRUE(config);
    TestTlsServer server({&k.gateway, &k.ca, false, true});
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, curl_ssl_ctx_function);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*config);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    CURLcode rc = curl_fetch(h, "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/pair", body);
    curl_easy_cleanup(h);
    if (c.ok) {
      EXPECT_EQ(rc, CURLE_OK) << c.name << ": " << curl_easy_strerror(rc);
      EXPECT_EQ(body, "ok");
      EXPECT_EQ(config->last_refusal(), std::nullopt);
    } else {
      EXPECT_NE(rc, CURLE_OK) << c.name;
      EXPECT_EQ(config->last_refusal(), "unexpected error: server certificate fingerprint does not match the pin");
    }
  }
}

// A refusal belongs to its handshake: after it, a successful handshake through the same
// configuration reports none.
TEST(PinnedTls, RefusalTextIsPerHandshake) {
  const Pki& k = pki();
  auto config = pinned_client_config(k.gateway_pin);
  ASSERT_TRUE(config);
  {
    TestTlsServer wrong({&k.gateway_other_key});
    EXPECT_FALSE(connect_asio(*config, wrong.port()).echoed);
  }
  EXPECT_EQ(config->last_refusal(), "unexpected error: server certificate fingerprint does not match the pin");
  TestTlsServer right({&k.gateway});
  auto out = connect_asio(*config, right.port());
  EXPECT_TRUE(out.echoed) << out.error;
  EXPECT_EQ(out.refusal, std::nullopt);
  EXPECT_EQ(config->last_refusal(), std::nullopt);
}

// libcurl under two configurations in a row, on one handle or on two handles sharing connections
// and sessions: the second configuration's verifier decides, in either order.
TEST(PinnedTls, LibcurlNeverCarriesAServerPastAnotherConfiguration) {
  const Pki& k = pki();
  const std::string mismatch = "unexpected error: server certificate fingerprint does not match the pin";
  const std::string no_chain = "unexpected error: server certificate does not chain to the pinned CA";
  struct Step {
    std::function<Result<TlsClientConfig>()> config;
    std::optional<std::string> refusal;  // nullopt: the request succeeds
  };
  struct Case {
    const char* name;
    const Pem* server;
    Step first, second;
  };
  auto pin = [](const std::string& p) { return [p] { return pinned_client_config(p); }; };
  auto identity = [&](const Pem& roots) { return [&] { return identity_config(roots, k.gateway_pin); }; };
  const Case cases[] = {
      {"pin A then pin B", &k.gateway, {pin(k.gateway_pin), std::nullopt}, {pin(k.other_pin), mismatch}},
      {"pin B then pin A", &k.gateway, {pin(k.other_pin), mismatch}, {pin(k.gateway_pin), std::nullopt}},
      {"pin only then identity", &k.gateway_expired, {pin(k.gateway_pin), std::nullopt}, {identity(k.ca), no_chain}},
      {"identity then pin only", &k.gateway_expired, {identity(k.ca), no_chain}, {pin(k.gateway_pin), std::nullopt}},
      {"identity then identity with another CA", &k.gateway, {identity(k.ca), std::nullopt},
       {identity(k.other_ca), no_chain}},
  };
  auto perform = [](CURL* h, const std::string& url, const TlsClientConfig& config, std::string& body) {
    EXPECT_EQ(use_tls_config(h, config), CURLE_OK);
    return curl_fetch(h, url, body);
  };
  for (bool shared : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shared ? " (two handles, one share)" : " (one handle)"));
      std::atomic<int> requests{0};
      testing::HttpsServer server(c.server->cert, c.server->key, [&requests](testing::Connection& conn) {
        while (conn.read_request()) {
          ++requests;
          if (!conn.write(testing::http_response(200, "ok"))) return;
        }
      });
      const std::string url = "https://" + server.address() + "/v1/workspace";
      CURLSH* share = curl_share_init();
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      CURL* h1 = curl_easy_init();
      CURL* h2 = shared ? curl_easy_init() : h1;
      if (shared) {
        curl_easy_setopt(h1, CURLOPT_SHARE, share);
        curl_easy_setopt(h2, CURLOPT_SHARE, share);
      }
      int attempts = 0;
      for (auto [h, step] : {std::pair{h1, &c.first}, std::pair{h2, &c.second}}) {
        // Each step twice: the repeat would be the one to reuse what the first left behind.
        for (int round = 0; round < 2; ++round) {
          auto config = step->config();
          ASSERT_TRUE(config);
          std::string body;
          CURLcode rc = perform(h, url, *config, body);
          ++attempts;
          if (!step->refusal) {
            EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
            EXPECT_EQ(body, "ok");
            EXPECT_EQ(config->last_refusal(), std::nullopt);
          } else {
            EXPECT_NE(rc, CURLE_OK);
            EXPECT_EQ(config->last_refusal(), step->refusal);
          }
        }
      }
      if (shared) curl_easy_cleanup(h2);
      curl_easy_cleanup(h1);
      curl_share_cleanup(share);
      EXPECT_EQ(server.resumed_handshakes(), 0);
      EXPECT_EQ(requests.load(), 2) << "only the accepted step reaches the server";
      EXPECT_LE(server.full_handshakes(), attempts);
    }
  }
}

// The frame codec over a TLS stream: the server echoes the five bytes of an unmasked frame.
TEST(PinnedTls, CodecOverTlsStream) {
  const Pki& k = pki();
  auto config = identity_config(k.ca, k.gateway_pin);
  ASSERT_TRUE(config);
  TestTlsServer server({&k.gateway, &k.ca});
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ASSERT_TRUE(config->configure(ctx.native_handle()));
  asio::ssl::stream<tcp::socket> s(io, ctx);
  s.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  s.handshake(asio::ssl::stream_base::client);
  WsWriter<asio::ssl::stream<tcp::socket>&> writer(s, WsRole::Server);
  WsReader<asio::ssl::stream<tcp::socket>&> reader(s, WsRole::Client);
  ASSERT_TRUE(writer.write_text("abc"));
  auto m = reader.read_message();
  ASSERT_TRUE(m && *m) << (m ? "ended" : channel_fault_text(m.error()));
  EXPECT_EQ(**m, WsMessage{WsText{"abc"}});
  // The server shuts the session down after its echo: a clean end between frames.
  auto end = reader.read_message();
  ASSERT_TRUE(end) << channel_fault_text(end.error());
  EXPECT_FALSE(*end);
}

TEST(TlsConfigBuild, FailuresTable) {
  const Pki& k = pki();
  std::string ec_key_pem = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
  std::string other_key = generate_device_keypair()->private_key_pem;
  struct Case {
    const char* name;
    std::string ca, pin, cert, key;
    ChannelFault::Kind kind;
    std::string text;  // exact text, or empty to check the kind only
  };
  const Case cases[] = {
      {"CA without certificate", k.ca.key, k.gateway_pin, k.device.cert, k.device.key,
       ChannelFault::Kind::InvalidKeyMaterial, "certificate or key material is invalid: no CERTIFICATE block in PEM input"},
      {"malformed CA section", "-----BEGIN CERTIFICATE-----\nAA\n", k.gateway_pin, k.device.cert, k.device.key,
       ChannelFault::Kind::InvalidKeyMaterial, ""},
      {"CA that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", k.gateway_pin,
       k.device.cert, k.device.key, ChannelFault::Kind::InvalidKeyMaterial, ""},
      {"bad fingerprint", k.ca.cert, "abc", k.device.cert, k.device.key, ChannelFault::Kind::InvalidFingerprint,
       "fingerprint must be 32 hex chars, optionally 8 groups of 4: abc"},
      {"device chain without certificate", k.ca.cert, k.gateway_pin, "", k.device.key,
       ChannelFault::Kind::InvalidKeyMaterial, "certificate or key material is invalid: no CERTIFICATE block in PEM input"},
      {"SEC1 key", k.ca.cert, k.gateway_pin, k.device.cert, ec_key_pem, ChannelFault::Kind::InvalidKeyMaterial,
       "certificate or key material is invalid: no PRIVATE KEY (PKCS#8) block in PEM input"},
      {"key of another certificate", k.ca.cert, k.gateway_pin, k.device.cert, other_key, ChannelFault::Kind::Tls, ""},
      {"key that is no PKCS#8", k.ca.cert, k.gateway_pin, k.device.cert,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", ChannelFault::Kind::Tls, ""},
  };
  for (const auto& c : cases) {
    auto r = client_config_with_identity(c.ca, c.pin, c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << channel_fault_text(r.error());
    if (!c.text.empty()) {
      EXPECT_EQ(channel_fault_text(r.error()), c.text) << c.name;
    }
  }
  auto bad_pin = pinned_client_config("0123");
  ASSERT_FALSE(bad_pin);
  EXPECT_EQ(bad_pin.error().kind(), ChannelFault::Kind::InvalidFingerprint);
}

TEST(TlsConfigBuild, PemSelection) {
  const Pki& k = pki();
  // Two CA certificates give two anchors; a key section among them is skipped.
  auto two = client_config_with_identity(k.ca.cert + k.ca.key + k.other_ca.cert, k.gateway_pin, k.device.cert,
                                         k.device.key);
  ASSERT_TRUE(two) << channel_fault_text(two.error());
  EXPECT_EQ(two->verifier().root_count(), 2u);
  // The first PRIVATE KEY section is the key; what follows is not read.
  auto first_key = client_config_with_identity(k.ca.cert, k.gateway_pin, k.device.cert,
                                               k.device.key + "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  EXPECT_TRUE(first_key) << channel_fault_text(first_key.error());
  // Upper case with colons between pairs gives the same pin.
  std::string loud;
  for (std::size_t i = 0; i < k.gateway_pin.size(); i += 2) {
    if (i) loud += ':';
    loud += static_cast<char>(std::toupper(k.gateway_pin[i]));
    loud += static_cast<char>(std::toupper(k.gateway_pin[i + 1]));
  }
  EXPECT_EQ(*parse_fingerprint(loud), *parse_fingerprint(k.gateway_pin));
  auto pinned = pinned_client_config(loud);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->verifier().root_count(), 0u);
  EXPECT_FALSE(pinned->has_identity());
  std::string desc = pinned->verifier().describe();
  EXPECT_EQ(desc.rfind("PinnedServerVerifier { roots: 0 trust anchors, pinned: [", 0), 0u) << desc;
  EXPECT_NE(desc.find(std::to_string(parse_fingerprint(loud)->front())), std::string::npos);
}

TEST(PinnedVerifier, DirectChecksOnDer) {
  const Pki& k = pki();
  auto config = identity_config(k.ca, k.gateway_pin);
  ASSERT_TRUE(config);
  const auto& v = config->verifier();
  auto der = [](const Pem& p) { return parse_certificates_pem(p.cert)->front(); };
  std::time_t now = std::time(nullptr);
  EXPECT_EQ(v.verify_server_certificate(der(k.gateway), {}, now), std::nullopt);
  EXPECT_EQ(v.verify_server_certificate(der(k.gateway), {}, now + 365L * 86400),
            "server certificate does not chain to the pinned CA");
  for (const Pem* refused : {&k.gateway_client_eku, &k.gateway_sgc_only, &k.gateway_sha1}) {
    EXPECT_EQ(v.verify_server_certificate(der(*refused), {}, now), "server certificate does not chain to the pinned CA");
  }
  EXPECT_EQ(v.verify_server_certificate(der(k.gateway_other_key), {}, now),
            "server certificate fingerprint does not match the pin");
  EXPECT_EQ(v.verify_server_certificate(std::vector<std::uint8_t>{1, 2, 3}, {}, now), "server certificate is unparseable");

  // One CA, two checks: under an expired CA the server chain is refused, while the device check
  // takes the CA as a trust anchor only and passes the device certificate it issued.
  CertOptions old = testing::ca_options("expired ca");
  old.not_before_days = -30;
  old.not_after_days = -1;
  const Pem expired_ca = make_certificate(old, nullptr);
  CertOptions gw = testing::leaf_options("gateway");
  gw.key_pem = k.gateway.key;
  const Pem server = make_certificate(gw, &expired_ca);
  CertOptions dev = testing::leaf_options("device");
  dev.extended_key_usage = "clientAuth";
  const Pem device = make_certificate(dev, &expired_ca);
  auto under_expired = identity_config(expired_ca, k.gateway_pin);
  ASSERT_TRUE(under_expired);
  EXPECT_EQ(under_expired->verifier().verify_server_certificate(der(server), {}, now),
            "server certificate does not chain to the pinned CA");
  EXPECT_TRUE(verify_client_certificate(der(expired_ca), der(device), now));

  auto pin_only = pinned_client_config(k.gateway_pin);
  auto fault = pin_only->verifier().verify_server_certificate(std::vector<std::uint8_t>{1, 2, 3}, {}, now);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->rfind("certificate or key material is invalid: ", 0), 0u) << *fault;
}

}  // namespace
}  // namespace qv::channel
