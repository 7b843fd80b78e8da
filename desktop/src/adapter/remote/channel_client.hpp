// The gateway HTTPS client: one blocking POST of a JSON body per call, over libcurl with a pinned
// TLS configuration handed over unchanged, and the answer turned into its body text or a
// ServiceError with a fixed message.
//
//   auto client = qv::remote::build_channel_client(stored_runtime);          // mutual TLS
//   auto body = qv::remote::post_gateway_json(*client, "/v1/workspace", envelope);
//
// Time-outs: 10 s to connect; 30 s from sending until the answer's head has arrived (connecting
// included), and 30 s again for its body. Both 30-second periods run on the platform clock, so
// tests can move them. Redirects 301, 302, 303, 307 and 308 with a Location are followed (at most
// 10, only to https; 301 to 303 as a GET without body), every other status is the answer, and a
// redirect's head is never the answer's head. Proxies come from the environment as libcurl reads it
// (HTTPS_PROXY, ALL_PROXY, NO_PROXY); the proxy's CONNECT answer is not taken for the gateway's.
// A connection reset or closed during the handshake without a TLS alert is "unreachable" with no
// TLS detail: that is a transport failure, not a refused handshake.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"
#include "tls.hpp"

namespace qv::remote {

inline constexpr std::chrono::seconds kGatewayConnectTimeout{10};
inline constexpr std::chrono::seconds kGatewayRequestTimeout{30};
inline constexpr std::size_t kMaxGatewayResponseLen = 4194304;

// Makes the TLS layer and libcurl ready for use on any thread; idempotent, no failure.
void ensure_crypto_provider();

// libcurl handles bound to one TLS configuration for their whole life. Each request takes a handle
// of its own (a new one when every handle is busy) and gives it back after, so requests may run on
// several threads at once.
class GatewayHttpClient {
public:
    ~GatewayHttpClient();
    GatewayHttpClient(GatewayHttpClient&&) noexcept;
    GatewayHttpClient& operator=(GatewayHttpClient&&) noexcept;

    const channel::TlsClientConfig& tls() const { return *tls_; }

private:
    friend Expected<GatewayHttpClient, std::string> build_gateway_http_client(channel::TlsClientConfig config);
    friend ServiceResult<std::string> read_gateway_response(const GatewayHttpClient& client, std::string_view address,
                                                            std::string_view url, std::string_view body,
                                                            long* answered_status);
    struct Handle;
    GatewayHttpClient(std::shared_ptr<const channel::TlsClientConfig> tls, std::unique_ptr<Handle> handle);

    std::shared_ptr<const channel::TlsClientConfig> tls_;
    std::unique_ptr<Handle> handle_;
};

// The HTTP client over `config`; failure: the HTTP client's description.
Expected<GatewayHttpClient, std::string> build_gateway_http_client(channel::TlsClientConfig config);

// Sends POST `url` with "content-type: application/json" and `body`; the answer body on a success
// status. `address` is used in messages only. `answered_status`, when given, receives the status of
// the answer's own head once it has arrived (also when the body then fails), else 0.
ServiceResult<std::string> read_gateway_response(const GatewayHttpClient& client, std::string_view address,
                                                 std::string_view url, std::string_view body,
                                                 long* answered_status);
inline ServiceResult<std::string> read_gateway_response(const GatewayHttpClient& client, std::string_view address,
                                                        std::string_view url, std::string_view body) {
    return read_gateway_response(client, address, url, body, nullptr);
}

// What the header lines of an answer said so far, taken one by one as libcurl hands them over
// (the heads of an interim answer and of a followed redirect come first).
struct GatewayAnswerHead {
    long status = 0;
    bool location = false;  // the head being read names a Location
    bool done = false;      // the answer's own head has ended
};
// Takes one header line, its line end included; true when it ends the answer's own head.
bool read_gateway_head_line(GatewayAnswerHead& head, std::string_view line);
// The body of a whole answer on a success status, else the gateway's refusal in its own words
// (a ChannelError body) or by its status.
ServiceResult<std::string> read_gateway_answer(long status, std::string body);

// The client of one paired runtime: its address and an HTTP client on its mutual-TLS configuration.
// Safe on any thread.
struct ChannelClient {
    std::string address;
    GatewayHttpClient http;
};

ServiceResult<ChannelClient> build_channel_client(const StoredRuntime& runtime);

// POST "https://<address>/<path without its leading slashes>".
ServiceResult<std::string> post_gateway_json(const ChannelClient& client, std::string_view path,
                                             std::string_view body);

// One policy-service request as the gateway carries it.
struct PolicyHop {
    std::string method;
    std::string path;
    std::optional<std::string> body_json;  // a JSON value as text; nullopt is written as null
};

// {"method":..,"path":..,"body":..} in compact form.
std::string write_policy_hop(const PolicyHop& hop);
ServiceResult<std::string> post_policy_hop(const ChannelClient& client, const PolicyHop& hop);

}  // namespace qv::remote
