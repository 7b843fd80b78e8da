/*
 * Carries one JSON POST at a time over a pooled libcurl handle and turns whatever happens into
 * body text or a ServiceError. Libcurl's callbacks write what they see into a Transfer on the
 * requesting thread's stack; read_gateway_response runs the hops, then reads that record to tell
 * an oversized answer, a lost body, a refused handshake and a plain connection failure apart. The
 * header-line parser decides which head is the answer's, and with that when the deadline restarts
 * and when the redirect loop stops. A handle must be reset and configured again for each request,
 * because its options point at locals of that request.
 */
#include "adapter/remote/channel_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "adapter/records/json_writer.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/text.hpp"
#include "tls_curl.hpp"

namespace qv::remote {

namespace {

constexpr std::string_view kHttpClientNotCreated = "the HTTP client could not be created";

// The code alone does not prove a refusal: CURLE_SSL_CONNECT_ERROR also comes back when the peer
// resets the connection in mid-handshake. read_gateway_response therefore asks for an alert or an
// OpenSSL reason code as well.
bool is_tls_code(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED: return true;
        default: return false;
    }
}

// What one transfer saw, filled by libcurl's callbacks.
struct Transfer {
    platform::TimePoint deadline;  // of the current period: the head, then the body
    GatewayAnswerHead head;
    bool timed_out = false;
    bool too_large = false;
    bool tls_alert = false;  // a TLS alert other than a closure went either way
    std::string body;
};

constexpr int kMaxRedirects = 10;

// The TLS configuration as use_tls_config installs it, and a note of the alerts of the connection:
// a handshake that ends without one was cut by the transport (a reset or a close), not refused.
struct TlsHook {
    // Both pointers are borrowed: the configuration belongs to the leased slot, the Transfer to
    // the stack of read_gateway_response.
    const channel::TlsClientConfig* config;
    Transfer* transfer;
};

// OpenSSL calls this for protocol messages in both directions. An alert is two bytes, level then
// description: {2, 40} is a fatal handshake_failure and sets the flag, while {1, 0} is
// close_notify, an ordinary end, and leaves it alone.
void on_tls_message(int, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (content_type != SSL3_RT_ALERT || len != 2) return;
    const int description = static_cast<const unsigned char*>(buf)[1];
    if (description != SSL_AD_CLOSE_NOTIFY && description != SSL_AD_USER_CANCELLED) {
        static_cast<Transfer*>(arg)->tls_alert = true;
    }
}

CURLcode on_ssl_ctx(CURL* curl, void* ssl_ctx, void* user) {
    auto* hook = static_cast<TlsHook*>(user);
    const CURLcode rc = channel::curl_ssl_ctx_function(curl, ssl_ctx, const_cast<channel::TlsClientConfig*>(hook->config));
    // An error returned here makes libcurl give up the connection, so no handshake runs without
    // the configuration in place.
    if (rc != CURLE_OK) return rc;
    SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(ssl_ctx), on_tls_message);
    SSL_CTX_set_msg_callback_arg(static_cast<SSL_CTX*>(ssl_ctx), hook->transfer);
    return CURLE_OK;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Restarts the deadline at the moment the answer's own head ends, which gives the body a full
// period. Heads of interim answers and followed redirects leave it alone, so all hops up to the
// answer share the first 30 seconds. Returning anything but the full length would abort the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (read_gateway_head_line(t->head, std::string_view(data, size * count))) {
        t->deadline = platform::now() + kGatewayRequestTimeout;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so the buffer never grows past the limit. A body of exactly
    // 4194304 bytes passes; with 4194000 held, a chunk of 304 fits and one of 305 ends the
    // transfer.
    if (t->body.size() + n > kMaxGatewayResponseLen) {
        t->too_large = true;
        return 0;  // ends the transfer
    }
    t->body.append(data, n);
    return n;
}

// A non-zero return aborts the transfer, and timed_out tells that abort from other failures. The
// time limit lives here rather than in a libcurl option because it follows the platform clock and
// changes when the head ends. Libcurl calls this about once a second on an idle connection, so
// expiry may be noticed slightly late.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (platform::now() < t->deadline) return 0;
    t->timed_out = true;
    return 1;
}

}  // namespace

bool read_gateway_head_line(GatewayAnswerHead& head, std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
        // Each status line starts a new head, so a Location seen in an earlier head must not count
        // for this one.
        head.location = false;
        // Takes the three characters after the first space: "HTTP/1.1 200 OK" and "HTTP/2 200"
        // both give 200. A line without a space gives 0, which read_gateway_answer treats as a
        // rejection.
        const auto sp = line.find(' ');
        head.status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line.size() > 9 && platform::iequals_ascii(line.substr(0, 9), "location:")) {
        head.location = true;
    } else if (line == "\r\n" || line == "\n") {
        // The head of an interim answer or of a redirect that libcurl follows is not the answer's.
        const bool interim = head.status >= 100 && head.status < 200;
        // A 100 or a 302 with a Location leaves the head open for the next status line; a 302
        // without a Location, or a 304 with one, is the answer.
        if (!interim && !(is_followed_redirect(head.status) && head.location)) {
            head.done = true;
            return true;
        }
    }
    return false;
}

// An error body goes through utf8_lossy before parsing, so stray bytes need not cost the gateway's
// own message, whereas a success body must be valid UTF-8 as it stands. A refusal that does not
// parse, or whose error text is empty, falls back to the status number.
ServiceResult<std::string> read_gateway_answer(long status, std::string body) {
    if (status < 200 || status > 299) {
        auto refusal = read_json_document<ChannelError>(platform::utf8_lossy(body));
        if (refusal && !refusal->error.empty()) return unexpected(ServiceError::service_rejected(std::move(refusal->error)));
        return unexpected(ServiceError::service_rejected("the remote runtime rejected the request (status " +
                                                         std::to_string(status) + ")"));
    }
    if (!platform::is_valid_utf8(body)) {
        return unexpected(ServiceError::protocol("the remote runtime returned a non-UTF-8 response"));
    }
    return body;
}

// The idle handles, each with a copy of the configuration whose refusal note is its own, so that a
// request reads the refusal of its own handshake whatever runs beside it.
struct GatewayHttpClient::Handle {
    struct Slot {
        CURL* curl = nullptr;
        channel::TlsClientConfig tls;
        // The cleanup runs in the destructor's body, hence before the tls member is destroyed. A
        // Slot is held through unique_ptr, since a copy would clean up the same handle twice.
        ~Slot() {
            if (curl != nullptr) curl_easy_cleanup(curl);
        }
    };
    // Back among the idle ones when the request ends.
    struct Lease {
        // The pool is a reference, so the client must outlive its running requests.
        Handle& pool;
        std::unique_ptr<Slot> slot;
        ~Lease() {
            // An empty lease comes from a failed make; skipping it keeps null slots out of the
            // idle list.
            if (!slot) return;
            const std::lock_guard lock(pool.mu);
            pool.idle.push_back(std::move(slot));
        }
    };

    std::unique_ptr<Slot> make(const channel::TlsClientConfig& tls) const {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return nullptr;
        return std::unique_ptr<Slot>(new Slot{curl, tls.with_own_refusal_note()});
    }
    // A reused slot keeps the configuration copy it was made with, so `tls` matters only when a
    // new one is made. That happens outside the lock, which covers list work alone. The list is
    // not trimmed, so handles made for a burst of parallel requests stay for later ones. The Lease
    // is built directly in the caller, so its destructor returns the slot once.
    Lease take(const channel::TlsClientConfig& tls) {
        std::unique_ptr<Slot> slot;
        {
            const std::lock_guard lock(mu);
            if (!idle.empty()) {
                slot = std::move(idle.back());
                idle.pop_back();
            }
        }
        if (!slot) slot = make(tls);
        return Lease{*this, std::move(slot)};
    }

    std::mutex mu;
    std::vector<std::unique_ptr<Slot>> idle;
};

GatewayHttpClient::GatewayHttpClient(std::shared_ptr<const channel::TlsClientConfig> tls, std::unique_ptr<Handle> handle)
    : tls_(std::move(tls)), handle_(std::move(handle)) {}
// The destructor and moves are defaulted here, not in the header, because unique_ptr needs the
// complete Handle type to delete it.
GatewayHttpClient::~GatewayHttpClient() = default;
GatewayHttpClient::GatewayHttpClient(GatewayHttpClient&&) noexcept = default;
GatewayHttpClient& GatewayHttpClient::operator=(GatewayHttpClient&&) noexcept = default;

void ensure_crypto_provider() {
    static std::once_flag once;
    // Threads arriving during the first call wait for it to finish, so none goes on to create a
    // handle before the global set-up has run.
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

Expected<GatewayHttpClient, std::string> build_gateway_http_client(channel::TlsClientConfig config) {
    ensure_crypto_provider();
    auto handle = std::make_unique<GatewayHttpClient::Handle>();
    // One handle is made up front so that a failing libcurl shows when the client is built, not on
    // the first request. It takes its copy of `config` before the last line moves it away.
    auto first = handle->make(config);
    if (!first) return unexpected(std::string(kHttpClientNotCreated));
    handle->idle.push_back(std::move(first));
    return GatewayHttpClient(std::make_shared<const channel::TlsClientConfig>(std::move(config)), std::move(handle));
}

ServiceResult<std::string> read_gateway_response(const GatewayHttpClient& client, std::string_view address,
                                                 std::string_view url, std::string_view body, long* answered_status) {
    // Set first, so the early returns below also leave 0.
    if (answered_status != nullptr) *answered_status = 0;
    auto lease = client.handle_->take(client.tls());
    if (!lease.slot) {
        return unexpected(ServiceError::service_unavailable("the channel client could not be built: " +
                                                            std::string(kHttpClientNotCreated)));
    }
    CURL* h = lease.slot->curl;
    const channel::TlsClientConfig& tls_config = lease.slot->tls;
    // The previous request left the handle pointing at its own locals, such as the error buffer
    // and the Transfer, which are gone by now. The reset drops those options before anything else
    // uses the handle.
    curl_easy_reset(h);
    Transfer t;
    t.deadline = platform::now() + kGatewayRequestTimeout;
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string url_text(url);
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    // Libcurl does not copy the list, so it has to live until the last hop is done.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
    const long connect_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::to_real(kGatewayConnectTimeout)).count());

    TlsHook hook{&tls_config, &t};
    // Runs before the options below, so that on_ssl_ctx and its hook are the last values set for
    // the SSL context callback.
    CURLcode rc = channel::use_tls_config(h, tls_config);
    // Redirects are followed here rather than by libcurl, which would also follow 300, 304, 305 and
    // 306 with a Location; the proxy's CONNECT answer is no head of the gateway's.
    for (CURLcode set : {curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx),
                         curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &hook),
                         curl_easy_setopt(h, CURLOPT_URL, url_text.c_str()),
                         curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"),
                         curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
                         curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
                         curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
                         curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms),
                         curl_easy_setopt(h, CURLOPT_POST, 1L),
                         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
                         curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str()),
                         curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers),
                         curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf),
                         curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header),
                         curl_easy_setopt(h, CURLOPT_HEADERDATA, &t),
                         curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
                         curl_easy_setopt(h, CURLOPT_WRITEDATA, &t),
                         curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress),
                         curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t),
                         curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L)}) {
        if (rc == CURLE_OK) rc = set;
    }
    std::string next_url;
    for (int redirects = 0; rc == CURLE_OK; ++redirects) {
        // Cleared for each hop, so a refusal read after the loop belongs to the last handshake
        // tried.
        tls_config.clear_refusal();
        errbuf[0] = '\0';  // the error of this hop alone
        rc = curl_easy_perform(h);
        if (rc != CURLE_OK || t.too_large || t.head.done) break;
        // Only a followed redirect leaves the head open (read_gateway_head_line).
        char* location = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) break;
        // The counter is 0 on the first request, so ten redirects are followed and the eleventh
        // ends here with an error.
        if (redirects == kMaxRedirects) {
            rc = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        // The string belongs to the handle, so it is copied before the handle is changed. Body and
        // alert note are cleared because they describe the hop just finished; the head needs no
        // reset, as the next status line overwrites it.
        next_url = location;
        t.body.clear();
        t.tls_alert = false;
        rc = curl_easy_setopt(h, CURLOPT_URL, next_url.c_str());
        // As browsers do: 301, 302 and 303 turn the POST into a GET without a body.
        if (rc == CURLE_OK && t.head.status != 307 && t.head.status != 308) rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    // Without the check on done, a redirect whose target then failed would report the redirect's
    // status.
    if (answered_status != nullptr && t.head.done) *answered_status = t.head.status;
    const std::string at = "the remote runtime at " + std::string(address);
    // Must come before the rc check: on_body ends an oversized transfer by returning 0, which
    // libcurl reports as a write error and which would read as a dropped response.
    if (t.too_large) return unexpected(ServiceError::protocol("the remote runtime response exceeds the 4 MiB limit"));
    if (rc != CURLE_OK) {
        // The buffer stays empty when libcurl had no detail to add, or when the failure was set
        // here, as for too many redirects.
        const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (t.head.done) {
            return unexpected(ServiceError::service_unavailable(
                at + " dropped the response: " +
                (t.timed_out ? "the body did not arrive within " + std::to_string(kGatewayRequestTimeout.count()) + " seconds"
                             : detail)));
        }
        // The verifier's own refusal is the TLS layer's word on it; otherwise the TLS layer's error,
        // also when it only shows on the first read (a refused client certificate under TLS 1.3).
        // A connection reset or closed without the TLS layer raising an error of its own (no alert,
        // no OpenSSL reason code in the text), the usual sign of a port forward whose backend is
        // down, is no refusal: the gateway is just unreachable.
        std::optional<std::string> tls = tls_config.last_refusal();
        const bool tls_reason = t.tls_alert || detail.find("error:") != std::string::npos;
        // A read error with "OpenSSL SSL_read: error:..." counts as a refusal; "Recv failure:
        // Connection reset by peer" lacks the OpenSSL prefix and does not. A request that ran out
        // of time is not called a refusal on libcurl's text alone.
        if (!tls && !t.timed_out && tls_reason &&
            (is_tls_code(rc) || ((rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) && detail.rfind("OpenSSL ", 0) == 0))) {
            tls = detail;
        }
        if (tls) return unexpected(ServiceError::service_unavailable(at + " is unreachable (TLS handshake refused: " + *tls + ")"));
        return unexpected(ServiceError::service_unavailable(at + " is unreachable"));
    }
    return read_gateway_answer(t.head.status, std::move(t.body));
}

ServiceResult<ChannelClient> build_channel_client(const StoredRuntime& runtime) {
    ensure_crypto_provider();
    auto config =
        channel::client_config_with_identity(runtime.ca_pem, runtime.fingerprint, runtime.device_cert_pem, runtime.device_key_pem);
    if (!config) {
        return unexpected(ServiceError::protocol("the device identity is invalid: " + channel::channel_fault_text(config.error())));
    }
    // The configuration is moved out, not copied; the client owns it from here.
    auto http = build_gateway_http_client(std::move(config).value());
    if (!http) return unexpected(ServiceError::service_unavailable("the channel client could not be built: " + http.error()));
    return ChannelClient{runtime.address, std::move(*http)};
}

ServiceResult<std::string> post_gateway_json(const ChannelClient& client, std::string_view path, std::string_view body) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // The slashes were stripped because one is added here: "/v1/policy" and "v1/policy" give the
    // same URL, and an empty path gives the root.
    const std::string url = "https://" + client.address + "/" + std::string(path);
    return read_gateway_response(client.http, client.address, url, body);
}

std::string write_policy_hop(const PolicyHop& hop) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("method");
    w.string(hop.method);
    w.key("path");
    w.string(hop.path);
    w.key("body");
    if (hop.body_json) {
        // Written without quoting or checking, so that it nests as a value. The caller must supply
        // one complete JSON value, or the whole document is malformed.
        w.raw(*hop.body_json);
    } else {
        w.null();
    }
    w.end_object();
    return out;
}

ServiceResult<std::string> post_policy_hop(const ChannelClient& client, const PolicyHop& hop) {
    return post_gateway_json(client, "/v1/policy", write_policy_hop(hop));
}

}  // namespace qv::remote
