// Fuzz entry: any bytes as the workspace bridge's answer (also a gateway's answer to the same
// envelope). The reader answers an accepted response or one of its errors, and whatever it accepts
// writes out and reads back to the same response.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/runtime/bridge.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"

namespace qv::fuzzing {

int wire_answer(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    auto response = runtime::read_bridge_answer(answer);
    if (!response) {
        const ServiceErrorKind kind = response.error().kind();
        check(kind == ServiceErrorKind::Protocol || kind == ServiceErrorKind::ServiceRejected ||
                  (kind == ServiceErrorKind::ServiceUnavailable && !platform::is_valid_utf8(answer)),
              "a refused answer is a protocol error, a rejection, or unreadable bytes");
        check(platform::is_valid_utf8(service_error_text(response.error())), "the error's text is UTF-8");
        return 0;
    }
    check(response->ok, "only an answer with ok true is accepted");
    const std::string written = to_json(*response);
    auto again = runtime::read_bridge_answer(written);
    check(again.has_value(), "an accepted answer, written out, is accepted again");
    check(to_json(*again) == written, "an accepted answer writes out the same way twice");
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::wire_answer)
