// The gateway HTTPS client against scripted HTTPS servers: request form, answer reading and every
// failure text. Certificates are made at test time.
#include "adapter/remote/channel_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "connect_proxy.hpp"
#include "fingerprint.hpp"
#include "https_server.hpp"
#include "pairing.hpp"
#include "platform/system/clock.hpp"
#include "support.hpp"
#include "tcp_server.hpp"

namespace qv::remote {
namespace {

using namespace std::chrono_literals;
using channel::testing::Connection;
using channel::testing::HttpRequest;
using channel::testing::HttpsServer;
using channel::testing::http_response;

struct Pki {
    channel::testing::Pem ca, gateway, other_key, device;
    channel::testing::Pem gateway_pss;  // an RSA-PSS key, which no offered scheme signs with
    std::string pin;
};

const Pki& pki() {
    static const Pki p = [] {
        namespace ct = channel::testing;
        Pki k;
        k.ca = ct::make_certificate(ct::ca_options("gateway ca"), nullptr);
        k.gateway = ct::make_certificate(ct::leaf_options("gateway"), &k.ca);
        k.other_key = ct::make_certificate(ct::leaf_options("impostor"), &k.ca);
        auto dev = ct::leaf_options("device");
        dev.extended_key_usage = "clientAuth";
        dev.key_pem = channel::generate_device_keypair()->private_key_pem;
        k.device = ct::make_certificate(dev, &k.ca);
        auto pss = ct::leaf_options("rsa-pss gateway");
        pss.key_algorithm = "RSA-PSS";
        k.gateway_pss = ct::make_certificate(pss, &k.ca);
        k.pin = *channel::certificate_pem_fingerprint(k.gateway.cert);
        return k;
    }();
    return p;
}

StoredRuntime runtime_at(const std::string& address) {
    const Pki& k = pki();
    return StoredRuntime{"0a0a0a0a0a0a", address, "lab", k.pin, k.ca.cert, k.device.cert, k.device.key,
                         "2026-01-02T03:04:05Z"};
}

std::string outcome(const ServiceResult<std::string>& r) {
    return r ? "ok " + *r : "err " + service_error_text(r.error());
}

// Replaces "{A}" by the address.
std::string with_address(std::string text, const std::string& address) {
    for (std::size_t p; (p = text.find("{A}")) != std::string::npos;) text.replace(p, 3, address);
    return text;
}

TEST(GatewayClient, AnswersAndFailuresTable) {
    const std::string big(kMaxGatewayResponseLen, 'x');
    using Serve = std::function<void(Connection&, const std::string& address)>;
    struct Case {
        const char* name;
        Serve serve;
        std::string expected;  // "ok <body>" or "err <text>"; "{A}" is the address; a final '*' ends a prefix
    };
    // Answers the first request with `response`, "{A}" in it replaced by the address.
    auto reply = [](std::string response) -> Serve {
        return [response](Connection& c, const std::string& address) {
            if (c.read_request()) c.write(with_address(response, address));
        };
    };
    // Answers a POST to /v1/workspace with `status` and a Location to /v1/moved, every other request
    // with its request line and body.
    auto redirect = [](int status) -> Serve {
        return [status](Connection& c, const std::string& address) {
            while (auto r = c.read_request()) {
                if (r->request_line().rfind("POST /v1/workspace ", 0) == 0) {
                    c.write(http_response(status, "", "Location: https://" + address + "/v1/moved\r\n"));
                } else {
                    c.write(http_response(200, r->request_line() + " " + r->body));
                }
            }
        };
    };
    // Redirects to itself `times` times in all, then answers.
    auto redirects = [](int times) -> Serve {
        auto seen = std::make_shared<std::atomic<int>>(0);
        return [seen, times](Connection& c, const std::string& address) {
            while (auto r = c.read_request()) {
                if (seen->fetch_add(1) < times) {
                    c.write(http_response(308, "", "Location: https://" + address + "/v1/workspace\r\n"));
                } else {
                    c.write(http_response(200, "arrived"));
                }
            }
        };
    };
    const std::string rejected = "err service rejected request: the remote runtime rejected the request (status 403)";
    const std::string too_large = "err invalid service response: the remote runtime response exceeds the 4 MiB limit";
    const Case cases[] = {
        {"JSON answer", reply(http_response(200, R"({"ok":true})")), R"(ok {"ok":true})"},
        {"empty 200", reply(http_response(200, "")), "ok "},
        {"204", reply("HTTP/1.1 204 X\r\n\r\n"), "ok "},
        {"chunked body", reply("HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), "ok abc"},
        {"body of exactly 4 MiB", reply(http_response(200, big)), "ok " + big},
        {"body over the limit", reply(http_response(200, big + "x")), too_large},
        {"error body over the limit", reply(http_response(500, big + "x")), too_large},
        {"403 with a reason", reply(http_response(403, R"({"error":"device not allowed","code":7})")),
         "err service rejected request: device not allowed"},
        {"403 with an empty reason", reply(http_response(403, R"({"error":""})")), rejected},
        {"403 with another shape", reply(http_response(403, R"({"reason":"x"})")), rejected},
        {"403 with plain text", reply(http_response(403, "forbidden")), rejected},
        {"403 without a body", reply(http_response(403, "")), rejected},
        {"error reason with invalid UTF-8", reply(http_response(409, "{\"error\":\"bad \xff byte\"}")),
         "err service rejected request: bad \xef\xbf\xbd byte"},
        {"success with invalid UTF-8", reply(http_response(200, "\"\xc3\x28\"")),
         "err invalid service response: the remote runtime returned a non-UTF-8 response"},
        {"closed without an answer", [](Connection& c, const std::string&) { c.read_request(); },
         "err service unavailable: the remote runtime at {A} is unreachable"},
        {"body cut short", reply("HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\n12345"),
         "err service unavailable: the remote runtime at {A} dropped the response: *"},
        {"redirect to http", reply(http_response(307, "", "Location: http://{A}/v1/workspace\r\n")),
         "err service unavailable: the remote runtime at {A} is unreachable"},
        {"redirect to https",
         [](Connection& c, const std::string& address) {
             while (auto r = c.read_request()) {
                 if (r->request_line().rfind("POST /v1/workspace ", 0) == 0) {
                     c.write(http_response(307, "", "Location: https://" + address + "/v1/moved\r\n"));
                 } else {
                     c.write(http_response(200, r->request_line() + " " + r->body));
                 }
             }
         },
         "ok POST /v1/moved HTTP/1.1 {}"},
        // Only 301, 302, 303, 307 and 308 are followed; any other status with a Location is the answer.
        {"300 with a Location", redirect(300), "err service rejected request: the remote runtime rejected the request (status 300)"},
        {"304 with a Location", redirect(304), "err service rejected request: the remote runtime rejected the request (status 304)"},
        {"305 with a Location", redirect(305), "err service rejected request: the remote runtime rejected the request (status 305)"},
        {"306 with a Location", redirect(306), "err service rejected request: the remote runtime rejected the request (status 306)"},
        {"301 turns into a GET", redirect(301), "ok GET /v1/moved HTTP/1.1 "},
        {"303 turns into a GET", redirect(303), "ok GET /v1/moved HTTP/1.1 "},
        {"308 keeps the POST", redirect(308), "ok POST /v1/moved HTTP/1.1 {}"},
        {"ten redirects in a row", redirects(10), "ok arrived"},
        {"eleven redirects in a row", redirects(11), "err service unavailable: the remote runtime at {A} is unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string address;
        HttpsServer server(pki().gateway.cert, pki().gateway.key, [&](Connection& conn) { c.serve(conn, address); });
        address = server.address();
        const std::string expected = with_address(c.expected, address);
        auto client = build_channel_client(runtime_at(address));
        ASSERT_TRUE(client) << service_error_text(client.error());
        const std::string got = outcome(post_gateway_json(*client, "/v1/workspace", "{}"));
        if (expected.back() == '*') {
            EXPECT_EQ(got.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << got;
        } else {
            EXPECT_EQ(got.size() > 300 ? got.substr(0, 300) : got, expected.size() > 300 ? expected.substr(0, 300) : expected);
            EXPECT_EQ(got.size(), expected.size());
        }
    }
}

TEST(GatewayClient, UnreachableGateways) {
    const Pki& k = pki();
    // A server that presents another key than the pinned one: the handshake is refused.
    HttpsServer impostor(k.other_key.cert, k.other_key.key, HttpsServer::answer(http_response(200, "{}")));
    auto client = build_channel_client(runtime_at(impostor.address()));
    ASSERT_TRUE(client);
    EXPECT_EQ(outcome(post_gateway_json(*client, "/v1/workspace", "{}")),
              "err service unavailable: the remote runtime at " + impostor.address() +
                  " is unreachable (TLS handshake refused: unexpected error: server certificate fingerprint does not "
                  "match the pin)");
    EXPECT_EQ(impostor.connections(), 1);

    // The same client afterwards against a closed port: no stale TLS text.
    const std::string closed = [] {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
    }();
    client->address = closed;
    EXPECT_EQ(outcome(post_gateway_json(*client, "v1/workspace", "{}")),
              "err service unavailable: the remote runtime at " + closed + " is unreachable");
    // A port the URL parser refuses goes the same way.
    client->address = "127.0.0.1:+443";
    EXPECT_EQ(outcome(post_gateway_json(*client, "v1/workspace", "{}")),
              "err service unavailable: the remote runtime at 127.0.0.1:+443 is unreachable");

    StoredRuntime broken = runtime_at("127.0.0.1:1");
    broken.device_key_pem = "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";
    auto refused = build_channel_client(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(service_error_text(refused.error()),
              "invalid service response: the device identity is invalid: certificate or key material is invalid: no "
              "PRIVATE KEY (PKCS#8) block in PEM input");
}

// The TLS layer's refusals of the gateway's handshake signature read as the verifier's own.
TEST(GatewayClient, HandshakeSignatureRefusals) {
    const Pki& k = pki();
    using Peer = channel::testing::SigningPeer;
    struct Case {
        const char* name;
        Peer::Options peer;
        std::string refusal;
    };
    const Case cases[] = {
        {"a scheme the client did not offer", {&k.gateway_pss, false, "0809"},
         "signed handshake with unadvertised signature scheme"},
        {"a signature that does not verify", {&k.gateway, true, "", true}, "handshake signature verification failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.peer);
        StoredRuntime runtime = runtime_at(peer.address());
        runtime.fingerprint = *channel::certificate_pem_fingerprint(c.peer.server->cert);
        auto client = build_channel_client(runtime);
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(post_gateway_json(*client, "/v1/workspace", "{}")),
                  "err service unavailable: the remote runtime at " + peer.address() +
                      " is unreachable (TLS handshake refused: unexpected error: " + c.refusal + ")");
    }
}

// A peer that cuts the TCP connection during the handshake (a port forward whose backend is down)
// leaves the gateway unreachable; that is no refused handshake, which would point at the pin. A
// peer that answers with something else than TLS is still a TLS failure.
TEST(GatewayClient, HandshakeCutByTheTransport) {
    enum class Cut { ResetAfterHello, CloseAfterHello, CloseAtOnce, PlainHttp };
    struct Case {
        const char* name;
        Cut cut;
        std::string expected;  // a final '*' ends a prefix
    };
    const Case cases[] = {
        {"reset after the client hello", Cut::ResetAfterHello, "err service unavailable: the remote runtime at {A} is unreachable"},
        {"closed after the client hello", Cut::CloseAfterHello, "err service unavailable: the remote runtime at {A} is unreachable"},
        {"closed at once", Cut::CloseAtOnce, "err service unavailable: the remote runtime at {A} is unreachable"},
        {"no TLS server", Cut::PlainHttp,
         "err service unavailable: the remote runtime at {A} is unreachable (TLS handshake refused: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::TcpServer peer("127.0.0.1", 0, [&](int fd) {
            if (c.cut == Cut::CloseAtOnce) return;
            char hello[4096];
            if (::recv(fd, hello, sizeof hello, 0) <= 0) return;
            if (c.cut == Cut::ResetAfterHello) {
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            } else if (c.cut == Cut::PlainHttp) {
                peers::TcpServer::write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            }
        });
        const std::string address = "127.0.0.1:" + std::to_string(peer.port());
        auto client = build_channel_client(runtime_at(address));
        ASSERT_TRUE(client);
        const std::string got = outcome(post_gateway_json(*client, "/v1/workspace", "{}"));
        const std::string expected = with_address(c.expected, address);
        if (expected.back() == '*') {
            EXPECT_EQ(got.substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1)) << got;
        } else {
            EXPECT_EQ(got, expected);
        }
    }
}

// Sets an environment variable for one scope, restoring what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Through a CONNECT proxy named by the environment the answers and failures read as without one:
// the proxy's own "200 Connection established" is never taken for the gateway's head.
TEST(GatewayClient, ThroughAConnectProxy) {
    const Pki& k = pki();
    peers::ConnectProxy proxy;
    HttpsServer gateway(k.gateway.cert, k.gateway.key, [](Connection& c) {
        if (auto r = c.read_request()) c.write(http_response(403, R"({"error":"device not allowed"})"));
    });
    HttpsServer impostor(k.other_key.cert, k.other_key.key, HttpsServer::answer(http_response(200, "{}")));
    ScopedEnv unset[] = {{"NO_PROXY", nullptr},    {"no_proxy", nullptr},  {"HTTPS_PROXY", nullptr},
                         {"https_proxy", nullptr}, {"ALL_PROXY", nullptr}, {"all_proxy", nullptr}};

    struct Case {
        const char* variable;
        const HttpsServer* server;
        std::string expected;
    };
    const Case cases[] = {
        {"HTTPS_PROXY", &gateway, "err service rejected request: device not allowed"},
        {"HTTPS_PROXY", &impostor,
         "err service unavailable: the remote runtime at {A} is unreachable (TLS handshake refused: unexpected error: "
         "server certificate fingerprint does not match the pin)"},
        {"ALL_PROXY", &impostor,
         "err service unavailable: the remote runtime at {A} is unreachable (TLS handshake refused: unexpected error: "
         "server certificate fingerprint does not match the pin)"},
    };
    int tunnels = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " to " + c.server->address());
        ScopedEnv via(c.variable, proxy.url().c_str());
        auto client = build_channel_client(runtime_at(c.server->address()));
        ASSERT_TRUE(client);
        EXPECT_EQ(outcome(post_gateway_json(*client, "/v1/workspace", "{}")), with_address(c.expected, c.server->address()));
        EXPECT_EQ(proxy.tunnels(), ++tunnels) << "the request went through the proxy";
    }
}

TEST(GatewayClient, RequestFormAndPolicyHops) {
    std::vector<HttpRequest> seen;
    std::mutex mu;
    HttpsServer server(pki().gateway.cert, pki().gateway.key, HttpsServer::answer(http_response(200, "[]"), &seen, &mu));
    auto client = build_channel_client(runtime_at(server.address()));
    ASSERT_TRUE(client);
    for (const char* path : {"/v1/workspace", "v1/workspace", "///v1/workspace"}) {
        EXPECT_EQ(outcome(post_gateway_json(client.value(), path, R"({"method":"Status"})")), "ok []");
    }
    EXPECT_EQ(outcome(post_policy_hop(*client, PolicyHop{"GET", "/requests", std::nullopt})), "ok []");
    EXPECT_EQ(outcome(post_policy_hop(*client, PolicyHop{"POST", "/requests/r-1", R"({"action":"deny"})"})), "ok []");
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].request_line(), "POST /v1/workspace HTTP/1.1");
        EXPECT_EQ(seen[i].header("content-type"), "application/json");
        EXPECT_EQ(seen[i].body, R"({"method":"Status"})");
    }
    EXPECT_EQ(seen[3].request_line(), "POST /v1/policy HTTP/1.1");
    EXPECT_EQ(seen[3].body, R"({"method":"GET","path":"/requests","body":null})");
    EXPECT_EQ(seen[4].body, R"({"method":"POST","path":"/requests/r-1","body":{"action":"deny"}})");
    // Every request runs its own handshake: nothing of an earlier connection is reused.
    EXPECT_EQ(server.connections(), 5);
}

// The head arrives and the body stalls: after the body's 30 seconds (on the platform clock, moved
// here) the response counts as dropped.
TEST(GatewayClient, StalledBodyIsDropped) {
    auto clock = std::make_shared<platform::VirtualClock>();
    platform::ScopedClock use(clock);
    std::atomic<bool> head_sent{false};
    HttpsServer server(pki().gateway.cert, pki().gateway.key, [&](Connection& c) {
        if (!c.read_request()) return;
        c.write("HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\n1");
        head_sent = true;
        c.wait_closed();
    });
    // The mover also ends when the request never reaches the server (the client failed first).
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done && !head_sent) std::this_thread::sleep_for(5ms);
        // Room for the client to read the head before the clock jumps past the body's period. What
        // it has read is not told outside; it reads at once, and the room is for a loaded machine.
        std::this_thread::sleep_for(2s);
        clock->advance(kGatewayRequestTimeout + 1s);
    });
    auto client = build_channel_client(runtime_at(server.address()));
    const auto got = client ? outcome(post_gateway_json(*client, "/v1/workspace", "{}")) : std::string("no client");
    done = true;
    mover.join();
    ASSERT_TRUE(client);
    EXPECT_EQ(got, "err service unavailable: the remote runtime at " + server.address() +
                       " dropped the response: the body did not arrive within 30 seconds");
}

}  // namespace
}  // namespace qv::remote
