/*
 * Talks to the policy service over plain HTTP/1.1, with one new connection per request. Public
 * calls check their input, then go through policy_exchange, which builds the request, reads until
 * the service closes, and hands the raw bytes to read_policy_answer for the status, chunk decoding
 * and error mapping. Calls that change something first fetch the root page for a CSRF token and
 * send it back in a header. No state is kept between calls; address and operator token travel in
 * the PolicyClient.
 */
#include "adapter/policy/policy_client.hpp"

#include "adapter/policy/silo_policy.hpp"

#include "adapter/records/input_rules.hpp"
#include "adapter/records/json_reader.hpp"
#include "adapter/records/json_record.hpp"
#include "adapter/runtime/address.hpp"
#include "platform/system/net.hpp"
#include "platform/system/text.hpp"

namespace qv::policy {
namespace pf = qv::platform;
using platform::TcpStream;

namespace {

ServiceError protocol(std::string_view text) { return ServiceError::protocol(std::string(text)); }
ServiceError unavailable(std::string_view text) { return ServiceError::service_unavailable(std::string(text)); }

// Header values are pasted into the request as they are, so a CR or LF inside one would end its
// line early and start another. The explicit length 3 is needed: without it the literal would end
// at its leading NUL and the search set would be empty.
bool header_safe(std::string_view value) {
    return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Lower-case for the header test. Only ASCII letters and the Kelvin sign (which lower-cases
// to "k") can turn into the ASCII text that is searched for. One pass into a fresh string: no
// replace in place, which also keeps GCC 12's -O3 from a false -Wrestrict on the shrinking copy.
std::string lower_head(std::string_view head) {
    constexpr std::string_view kelvin = "\xE2\x84\xAA";
    std::string out;
    out.reserve(head.size());
    for (std::size_t at = 0; at < head.size();) {
        // The sign takes three bytes and becomes one, so the result never outgrows the reserved
        // size.
        if (head.compare(at, kelvin.size(), kelvin) == 0) {
            out += 'k';
            at += kelvin.size();
            continue;
        }
        const char c = head[at++];
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Reads the second word of the head: "HTTP/1.1 404 Not Found" gives 4, 40, 404. A missing,
// non-numeric or too large status becomes 500, so the caller takes its failure path instead of
// reading the body as a success.
std::uint16_t parse_status(std::string_view head) {
    auto words = pf::split_unicode_space(head);
    if (words.size() < 2) return 500;
    std::string_view w = words[1];
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    if (w.empty()) return 500;
    std::uint32_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return 500;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so v is at most 65535 before the next multiplication and 32
        // bits cannot overflow.
        if (v > 65535) return 500;
    }
    return static_cast<std::uint16_t>(v);
}

// The "error" string of a JSON object body, if it has one.
std::optional<std::string> body_error(std::string_view body) {
    JsonReader r(body);
    JsonKind kind{};
    if (!r.peek_kind(kind) || kind != JsonKind::Object || !r.begin_object()) return std::nullopt;
    std::optional<std::string> found;
    bool more = false;
    // The loop ends both at the last member and on a read error; the failed() test below tells
    // them apart.
    while (r.next_member(more) && more) {
        // The first "error" that is a string wins. One of another type is skipped like any other
        // member, and the scan goes on.
        if (r.key() == "error" && !found) {
            JsonKind vk{};
            if (!r.peek_kind(vk)) return std::nullopt;
            if (vk == JsonKind::String) {
                std::string s;
                if (!r.read_string(s)) return std::nullopt;
                found = std::move(s);
                continue;
            }
        }
        if (!r.skip_value()) return std::nullopt;
    }
    // The text counts only when the whole document is well formed, so a body cut off after its
    // "error" member yields nothing.
    if (r.failed() || !r.end_object() || !r.finish()) return std::nullopt;
    return found;
}

ServiceStatus check_id(std::string_view silo_id) { return check_silo_id(silo_id); }

}  // namespace

// The address is checked before a client exists, so a client made here never carries an operator
// token to an address that failed the loopback check.
ServiceResult<PolicyClient> new_policy_client(std::string address) {
    if (auto ok = runtime::check_loopback_address(address); !ok) return unexpected(ok.error());
    PolicyClient c;
    c.address = std::move(address);
    return c;
}

// Replaces whatever token the client held. A token that is absent or only white space leaves none,
// which policy_exchange reports as missing when the client requires one.
PolicyClient policy_client_with_token(PolicyClient client, const std::optional<std::string>& token) {
    client.operator_token.reset();
    if (token) {
        std::string t(pf::trim_unicode(*token));
        if (!t.empty()) client.operator_token = std::move(t);
    }
    return client;
}

// Joins the chunks of a body: "3\r\nabc\r\n0\r\n\r\n" gives "abc". Each round reads a hexadecimal
// size line, copies that many bytes and steps over the two bytes of line ending after them.
ServiceResult<std::string> decode_chunked_body(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        std::size_t lf = in.find('\n');
        if (lf == std::string_view::npos) return unexpected(protocol("truncated chunked response"));
        std::string line_text = pf::utf8_lossy(in.substr(0, lf));
        // Trimming also drops the CR before the LF. The view points into line_text, which must
        // therefore stay a named variable for the whole round.
        std::string_view line = pf::trim_unicode(line_text);
        std::string_view digits = line;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (digits.empty()) return unexpected(protocol("invalid chunk size"));
        std::uint64_t size = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return unexpected(protocol("invalid chunk size"));
            // Refuses a size whose top four bits are in use, since the shift would lose them.
            // Otherwise "1A" goes 1, then 1 * 16 + 10 = 26.
            if (size > (UINT64_MAX >> 4)) return unexpected(protocol("invalid chunk size"));
            size = (size << 4) | static_cast<std::uint64_t>(d);
        }
        // The zero chunk ends the body; trailer lines after it are not read.
        if (size == 0) break;
        std::string_view rest = in.substr(lf + 1);
        // The first test keeps the subtraction from wrapping below zero. Subtracting 2 here,
        // rather than adding it to size, avoids an overflow when the announced size is close to
        // the 64-bit limit.
        if (rest.size() < 2 || rest.size() - 2 < size) return unexpected(protocol("truncated chunked response"));
        out.append(rest.substr(0, static_cast<std::size_t>(size)));
        in = rest.substr(static_cast<std::size_t>(size) + 2);
    }
    return out;
}

ServiceResult<PolicyReply> policy_exchange(const PolicyClient& client, std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body,
                                           const std::optional<std::string>& csrf) {
    // These three checks come before the connection is opened, so a request that cannot be sent
    // properly never reaches the service.
    if (client.require_operator_token && !client.operator_token) return unexpected(ServiceError::operator_token_missing());
    if (client.operator_token && !header_safe(*client.operator_token))
        return unexpected(ServiceError::invalid_input("the operator token contains invalid characters"));
    if (csrf && !header_safe(*csrf)) return unexpected(protocol("policy CSRF token contains invalid characters"));

    std::optional<TcpStream> stream;
    // The name may resolve to several addresses; the first that accepts a connection is used.
    for (const auto& a : platform::resolve_host_port(client.address)) {
        stream = TcpStream::connect(a, std::nullopt);
        if (stream) break;
    }
    if (!stream) return unexpected(unavailable("policy service is unavailable"));
    // Both limits must be set before the first write, or a stalled service could hold the calling
    // thread.
    if (!stream->set_read_timeout(kPolicyReadTimeout) || !stream->set_write_timeout(kPolicyWriteTimeout))
        return unexpected(unavailable("policy service timed out"));

    std::string req;
    req.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    // "Connection: close" matters for reading: the answer is taken up to the end of the stream,
    // not by its Content-Length.
    req += "Host: localhost\r\nConnection: close\r\n";
    req += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\n";
    if (body && !body->empty()) req += "Content-Type: application/json\r\n";
    if (csrf) req += "X-Quarnvale-CSRF: " + *csrf + "\r\n";
    if (client.operator_token) req += "X-Quarnvale-Operator: " + *client.operator_token + "\r\n";
    req += "\r\n";
    if (body) req += *body;
    if (!stream->write_all(req)) return unexpected(unavailable("policy service write failed"));

    std::string answer;
    bool read_ok = stream->read_to_end(answer, kMaxPolicyAnswerBytes);
    stream->close();
    if (!read_ok) return unexpected(unavailable("policy service read failed"));
    return read_policy_answer(answer, client.operator_token.has_value());
}

// Splits a complete raw answer into head and body and decides the outcome. A 2xx gives the reply,
// and everything else becomes an error, so callers need not look at the status themselves.
ServiceResult<PolicyReply> read_policy_answer(std::string_view answer, bool sent_operator_token) {
    std::size_t split = answer.find("\r\n\r\n");
    if (split == std::string::npos) return unexpected(protocol("policy service returned an invalid response"));
    std::string head = pf::utf8_lossy(answer.substr(0, split));
    std::string payload(answer.substr(split + 4));
    std::uint16_t status = parse_status(head);
    // Decoding must come before the UTF-8 check and the error lookup, as chunk sizes stand between
    // pieces of the text and a chunk may end in the middle of a character.
    if (lower_head(head).find("transfer-encoding: chunked") != std::string::npos) {
        auto decoded = decode_chunked_body(payload);
        if (!decoded) return unexpected(decoded.error());
        payload = std::move(*decoded);
    }
    if (!pf::is_valid_utf8(payload)) return unexpected(protocol("policy service returned a non-UTF-8 body"));
    if (status >= 200 && status <= 299) return PolicyReply{status, std::move(payload)};
    // A 401 is blamed on the token only when one was sent; without one it is reported like other
    // refusals, with the service's own error text if the body has it.
    if (status == 401 && sent_operator_token) return unexpected(ServiceError::operator_token_mismatch());
    if (auto e = body_error(payload)) return unexpected(ServiceError::service_rejected(std::move(*e)));
    return unexpected(ServiceError::service_rejected("policy service returned status " + std::to_string(status)));
}

// Finds the token in the page's script: from const csrf = "abc" it takes the first "=" after the
// marker, skips white space, and returns abc from between the quotes.
ServiceResult<std::string> extract_csrf_token(std::string_view page) {
    std::size_t marker = page.find("const csrf");
    if (marker == std::string_view::npos) return unexpected(protocol("policy CSRF marker missing"));
    std::size_t eq = page.find('=', marker);
    if (eq == std::string_view::npos) return unexpected(protocol("policy CSRF token malformed"));
    std::string_view rest = page.substr(eq + 1);
    rest = pf::trim_unicode_start(rest);
    if (rest.empty() || rest.front() != '"') return unexpected(protocol("policy CSRF token malformed"));
    rest.remove_prefix(1);
    std::string_view token = rest.substr(0, rest.find('"'));
    if (token.empty()) return unexpected(protocol("policy CSRF token empty"));
    return std::string(token);
}

ServiceResult<std::string> policy_fetch_csrf(const PolicyClient& client) {
    auto reply = policy_exchange(client, "GET", "/", std::nullopt, std::nullopt);
    if (!reply) return unexpected(std::move(reply).error());
    return extract_csrf_token(reply->body);
}

ServiceResult<std::vector<AuditEvent>> policy_list_audit(const PolicyClient& client) {
    auto reply = policy_exchange(client, "GET", "/audit", std::nullopt, std::nullopt);
    if (!reply) return unexpected(std::move(reply).error());
    auto list = read_json_document<std::vector<AuditEvent>>(reply->body);
    if (!list) return unexpected(protocol("policy service returned invalid audit history"));
    return std::move(*list);
}

ServiceResult<std::vector<PendingRequest>> policy_list_pending(const PolicyClient& client) {
    auto reply = policy_exchange(client, "GET", "/requests", std::nullopt, std::nullopt);
    if (!reply) return unexpected(std::move(reply).error());
    auto list = read_json_document<std::vector<PendingRequest>>(reply->body);
    if (!list) return unexpected(protocol("policy service returned invalid pending requests"));
    return std::move(*list);
}

// The id goes into the request path unescaped, so only ASCII letters, digits and hyphens pass, 1
// to 128 of them. The duration limit applies to AllowFor alone, with both ends allowed.
ServiceStatus check_approval_request(std::string_view request_id, const ApprovalDecision& decision) {
    bool ok = !request_id.empty() && request_id.size() <= 128;
    for (char c : request_id)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    if (!ok) return unexpected(ServiceError::invalid_input("approval request ID must be a short alphanumeric token"));
    if (const auto* f = std::get_if<AllowFor>(&decision); f && (f->seconds < 1 || f->seconds > kMaxApprovalSeconds))
        return unexpected(ServiceError::invalid_input("approval duration must be between 1 and " +
                                                      std::to_string(kMaxApprovalSeconds) + " seconds"));
    return {};
}

// Starts from "deny" with 0 seconds, so a decision that matches none of the branches is sent as a
// denial. AllowFor with 60 seconds gives {"action":"allow_for","duration_seconds":60}. The action
// is one of four fixed words and needs no JSON escaping.
std::string approval_decision_body(const ApprovalDecision& decision) {
    std::string action = "deny";
    std::uint32_t seconds = 0;
    if (std::holds_alternative<AllowOnce>(decision)) action = "allow_once";
    else if (const auto* f = std::get_if<AllowFor>(&decision)) action = "allow_for", seconds = f->seconds;
    else if (std::holds_alternative<AllowPermanent>(decision)) action = "allow_permanent";
    return R"({"action":")" + action + R"(","duration_seconds":)" + std::to_string(seconds) + "}";
}

// Checks the input first, then makes two exchanges: a GET for a fresh CSRF token and the POST that
// carries it. The returned record is the request as the service answers it after the decision.
ServiceResult<PendingRequest> policy_decide(const PolicyClient& client, std::string_view request_id,
                                            const ApprovalDecision& decision) {
    if (auto ok = check_approval_request(request_id, decision); !ok) return unexpected(ok.error());
    auto csrf = policy_fetch_csrf(client);
    if (!csrf) return unexpected(std::move(csrf).error());
    auto reply = policy_exchange(client, "POST", "/requests/" + std::string(request_id),
                                 approval_decision_body(decision), *csrf);
    if (!reply) return unexpected(std::move(reply).error());
    auto record = read_json_document<PendingRequest>(reply->body);
    if (!record) return unexpected(protocol("policy service returned invalid decision response"));
    return std::move(*record);
}

namespace {
// Shared by the workspace calls: fetches a CSRF token, sends the change and drops the reply body,
// since a 2xx status is all they need to know.
ServiceStatus per_silo(const PolicyClient& client, std::string_view method, std::string path,
                       std::optional<std::string> body) {
    auto csrf = policy_fetch_csrf(client);
    if (!csrf) return unexpected(std::move(csrf).error());
    auto reply = policy_exchange(client, method, path, body, *csrf);
    if (!reply) return unexpected(std::move(reply).error());
    return {};
}
}  // namespace

ServiceStatus policy_set_workspace_default(const PolicyClient& client, std::string_view silo_id, bool pending) {
    if (auto ok = check_id(silo_id); !ok) return ok;
    return per_silo(client, "POST", "/workspace-defaults/" + std::string(silo_id), workspace_default_body(pending));
}

ServiceStatus policy_clear_workspace_default(const PolicyClient& client, std::string_view silo_id) {
    if (auto ok = check_id(silo_id); !ok) return ok;
    return per_silo(client, "DELETE", "/workspace-defaults/" + std::string(silo_id), std::nullopt);
}

ServiceStatus policy_set_workspace_allowlist(const PolicyClient& client, std::string_view silo_id,
                                             const std::vector<std::string>& destinations) {
    if (auto ok = check_id(silo_id); !ok) return ok;
    // Built before any traffic, so a list the body builder refuses costs no CSRF fetch.
    auto body = workspace_allowlist_body(destinations);
    if (!body) return unexpected(std::move(body).error());
    return per_silo(client, "POST", "/workspace-allowlists/" + std::string(silo_id), std::move(*body));
}

ServiceStatus policy_clear_workspace_allowlist(const PolicyClient& client, std::string_view silo_id) {
    if (auto ok = check_id(silo_id); !ok) return ok;
    return per_silo(client, "DELETE", "/workspace-allowlists/" + std::string(silo_id), std::nullopt);
}

// Probes only the first resolved address, with the short probe timeout, and sends no request. True
// means that something accepted the connection, not that the policy service answers.
bool policy_reachable(const PolicyClient& client) {
    auto addrs = platform::resolve_host_port(client.address);
    if (addrs.empty()) return false;
    return TcpStream::connect(addrs.front(), kPolicyProbeTimeout).has_value();
}

}  // namespace qv::policy
