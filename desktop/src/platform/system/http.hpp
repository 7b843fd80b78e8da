#pragma once
// A blocking HTTP GET for worker threads (the image host). Only http and https are spoken; an
// https server is checked against the system's certificate store, host name included; redirects
// are not followed; the connect, overall and stall time-outs are nominal and go through the
// process-wide clock. The body streams to a sink as it arrives:
//
//   struct ToString : qv::platform::HttpSink {
//       std::string body;
//       bool on_start(std::optional<std::uint64_t>) override { return true; }
//       bool on_data(std::string_view b) override { body += b; return body.size() < limit; }
//   } sink;
//   auto r = qv::platform::http_get("https://images.example/SHA256SUMS", {}, sink);
//   if (!r.ok()) report(r.detail);
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/clock.hpp"

namespace qv::platform {

class HttpSink {
public:
    virtual ~HttpSink() = default;
    // Once, as soon as the head of a 200 answer has come, before any body byte (also for an empty
    // body); `length` is the Content-Length when the server sent one. False stops the transfer.
    virtual bool on_start(std::optional<std::uint64_t> length) = 0;
    // Each piece of the body, in order. False stops the transfer.
    virtual bool on_data(std::string_view bytes) = 0;
};

struct HttpGetOptions {
    Duration connect_timeout = std::chrono::seconds(15);
    Duration total_timeout = std::chrono::seconds(60);
    // Fails a transfer that moves no byte for this long.
    Duration stall_timeout = std::chrono::seconds(60);
};

enum class HttpOutcome {
    Ok,
    Unreachable,  // no connection (refused, unresolvable, unreachable)
    Tls,          // the TLS handshake or the server's certificate was refused
    Status,       // an answer other than 200
    Cut,          // the answer ended before its announced end
    TimedOut,
    Stopped,      // the sink said stop
    Failed,       // anything else
};

struct HttpGetResult {
    HttpOutcome outcome = HttpOutcome::Failed;
    long status = 0;  // the HTTP status, when an answer came
    std::uint64_t received = 0;
    std::optional<std::uint64_t> length;
    std::string detail;  // the transfer library's description of a failure

    bool ok() const { return outcome == HttpOutcome::Ok; }
};

HttpGetResult http_get(const std::string& url, const HttpGetOptions& options, HttpSink& sink);

}  // namespace qv::platform
