// Fuzz entry: any bytes as the policy service's answer. Byte 0 says whether the request carried the
// operator token; the rest is the answer as read to the end of the stream. The reader answers a 2xx
// reply with a UTF-8 body or one of its errors, and the pieces it uses hold their own rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapter/policy/policy_client.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"

namespace qv::fuzzing {

int policy_answer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool sent_token = data[0] & 1;
    const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

    auto reply = policy::read_policy_answer(answer, sent_token);
    if (reply) {
        check(reply->status >= 200 && reply->status <= 299, "only a 2xx status is a reply");
        check(platform::is_valid_utf8(reply->body), "a reply body is UTF-8");
        auto token = policy::extract_csrf_token(reply->body);
        if (token) check(!token->empty() && token->find('"') == std::string::npos, "a CSRF token is one quoted text");
        else check(token.error().kind() == ServiceErrorKind::Protocol, "a page without a token is a protocol error");
    } else {
        const ServiceErrorKind kind = reply.error().kind();
        check(kind == ServiceErrorKind::Protocol || kind == ServiceErrorKind::ServiceRejected ||
                  (kind == ServiceErrorKind::OperatorTokenMismatch && sent_token),
              "a refused answer is a protocol error, a rejection or, with a token, a mismatch");
        const std::string text = service_error_text(reply.error());
        check(!text.empty() && platform::is_valid_utf8(text), "the error's text is UTF-8");
    }

    auto chunked = policy::decode_chunked_body(answer);
    if (chunked) check(chunked->size() <= answer.size(), "a decoded body is never longer than its chunks");
    else check(chunked.error().kind() == ServiceErrorKind::Protocol, "bad chunking is a protocol error");
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::policy_answer)
