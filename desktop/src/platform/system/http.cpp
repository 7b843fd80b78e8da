/*
 * Runs one blocking HTTP GET through libcurl and streams the body of a 200 answer into the
 * caller's sink. The callbacks share a Transfer on the stack of http_get: the end of the response
 * head, or failing that the first body piece or the end of the transfer, starts the sink, and the
 * pieces then follow in order. A callback ends the transfer early by returning a count other than
 * the one it was given. Since libcurl reports that as an error of its own, http_get consults the
 * Transfer's flags before the result code.
 */
#include "platform/system/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/system/http_os.hpp"

namespace qv::platform {

namespace {

// Large reads keep the per-piece work (hashing, writing, progress) small next to the copying.
constexpr long kBufferBytes = 512 * 1024;

// Concurrent first calls wait here until the one initialisation is done, so no handle is created
// before it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Rounds anything below one millisecond up to 1, because libcurl reads a timeout of 0 as "no
// limit" or "use the default": 0.4 ms is cut to 0 and becomes 1.
long millis(Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to_real(d)).count();
    return ms < 1 ? 1 : static_cast<long>(ms);
}

struct Transfer {
    CURL* handle = nullptr;
    HttpSink* sink = nullptr;
    // Set on entry to start(), even if the answer is then refused; both callbacks test it so that
    // the sink is not started twice.
    bool started = false;
    bool stopped = false;  // the sink said stop
    long status = 0;
    // Counts bytes the sink accepted; a piece it refuses is not added.
    std::uint64_t received = 0;
    // Stays empty when the server announces no length, and for answers other than 200.
    std::optional<std::uint64_t> length;

    // False when the answer is not one whose body the sink takes.
    bool start() {
        started = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // Leaves stopped false, which is how http_get tells an unwanted status from a refusal by
        // the sink.
        if (status != 200) return false;
        // libcurl gives -1 for an unknown length, so an announced length of 0 stays distinct from
        // none.
        curl_off_t cl = -1;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
            length = static_cast<std::uint64_t>(cl);
        if (!sink->on_start(length)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// The head's last line starts the sink, so that an answer it refuses (a length too large) ends at
// once rather than when its first body byte comes, or when a server that sends none stalls out.
size_t on_header(char* data, size_t size, size_t count, void* raw) {
    auto& t = *static_cast<Transfer*>(raw);
    const size_t n = size * count;
    const std::string_view line(data, n);
    // libcurl passes one header line per call, and the blank line closes the head. Lines arriving
    // after the start, such as trailers, are accepted and ignored.
    if (t.started || (line != "\r\n" && line != "\n")) return n;
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;  // an interim answer; the real head follows
    return t.start() ? n : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* raw) {
    auto& t = *static_cast<Transfer*>(raw);
    const size_t n = size * count;
    // Covers a body that arrives without on_header having started the sink.
    if (!t.started && !t.start()) return 0;
    if (!t.sink->on_data(std::string_view(data, n))) {
        t.stopped = true;
        return 0;
    }
    t.received += n;
    return n;
}

// Sees failures of the transfer itself; aborts made by the callbacks are sorted out by http_get
// beforehand.
HttpOutcome outcome_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return HttpOutcome::Unreachable;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpOutcome::Tls;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return HttpOutcome::Cut;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpOutcome::TimedOut;
        default:
            return HttpOutcome::Failed;
    }
}

}  // namespace

HttpGetResult http_get(const std::string& url, const HttpGetOptions& options, HttpSink& sink) {
    HttpGetResult result;
    global_init();
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        result.detail = "the HTTP client could not be set up";
        return result;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owner(h, curl_easy_cleanup);
    http_os::TransferScope scope;

    Transfer t;
    t.handle = h;
    t.sink = &sink;
    char error[CURL_ERROR_SIZE] = {};
    // The stall limit takes whole seconds, and 0 would switch it off: 2500 ms becomes 2, and 400
    // ms becomes 1 instead of 0. Together with the limit of 1 byte per second below, a transfer
    // that stays slower than that for this long is ended as TimedOut.
    const long stall_seconds = std::max(1L, millis(options.stall_timeout) / 1000);
    // The chain ends at the first option refused, and no request is sent then, so a transfer
    // cannot run without the certificate checks or time limits. With redirects off, a 302 is
    // returned to the caller as a status.
    bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               http_os::use_system_trust_store(h) &&
               // A loopback host is never reached through a proxy.
               curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1") == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(options.connect_timeout)) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(options.total_timeout)) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferBytes) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
               curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK;
    if (!set) {
        result.detail = "the HTTP client could not be set up";
        return result;
    }

    const CURLcode code = curl_easy_perform(h);
    result.received = t.received;
    // Still 0 when start() did not run, for example after a failed connection.
    if (t.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    result.status = t.status;
    result.length = t.length;
    // An answer that ended cleanly without starting the sink is started here, so an empty 200
    // still reaches on_start.
    if (code == CURLE_OK && !t.started && !t.start() && !t.stopped) {
        result.outcome = HttpOutcome::Status;
        return result;
    }
    // Has to precede the check of code: a stop by the sink makes libcurl return a write error,
    // which outcome_of would turn into Failed. The status check below comes early for the same
    // reason.
    if (t.stopped) {
        result.outcome = HttpOutcome::Stopped;
        return result;
    }
    if (t.started && t.status != 200) {
        result.outcome = HttpOutcome::Status;
        return result;
    }
    // A 200 answer that breaks off after 600 of 1000 announced bytes ends here as Cut, with
    // received 600 and length 1000. The sink has already been given those 600 bytes.
    if (code != CURLE_OK) {
        result.outcome = outcome_of(code);
        result.detail = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
        return result;
    }
    result.outcome = HttpOutcome::Ok;
    return result;
}

}  // namespace qv::platform
