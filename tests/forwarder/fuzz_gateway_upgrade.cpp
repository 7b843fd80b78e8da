// Fuzz entry: any bytes as the gateway's answer head to the forwarder's upgrade request, decoded
// as the tunnel decodes it (invalid UTF-8 replaced) and checked against the accept value of the
// forwarder's key.
//
// An answer passes for one accept value at most, which it holds byte for byte, and only under a
// status line that begins "HTTP/1.1 101". The first accept header decides, its name taken in any
// ASCII case and with white space around it: one put first with the right value makes any answer
// under that status line pass, with a wrong value fail, whatever follows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/remote/tunnel.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"

namespace qv::fuzzing {

namespace {

// The accept values of two keys: the one asked with and another.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
constexpr std::string_view kOtherAccept = "HSmrc0sMlYUkAGmm5OPpG2HaGWk=";

// The answer with `line` put first among its headers, right after the status line.
std::string with_first_header(std::string_view answer, std::string_view line) {
    const std::size_t lf = answer.find('\n');
    std::string out(answer.substr(0, lf));
    out += "\r\n";
    out += line;
    out += "\r\n";
    if (lf != std::string_view::npos) out += answer.substr(lf + 1);
    return out;
}

}  // namespace

int gateway_upgrade(const std::uint8_t* data, std::size_t size) {
    const std::string answer = platform::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const bool status_101 = answer.starts_with("HTTP/1.1 101");

    const bool passes = remote::check_upgrade_response(answer, kAccept);
    if (passes) {
        check(status_101, "an answer passes only under a 101 status line");
        check(answer.find(kAccept) != std::string::npos, "an answer that passes holds the accept value");
        check(!remote::check_upgrade_response(answer, kOtherAccept), "an answer passes for one accept value at most");
    }

    const std::string right = with_first_header(answer, "Sec-WebSocket-Accept: " + std::string(kAccept));
    check(remote::check_upgrade_response(right, kAccept) == status_101,
          "the first accept header decides, whatever follows it");
    const std::string spelled = with_first_header(answer, " sEC-websocket-ACCEPT \t:  " + std::string(kAccept) + " ");
    check(remote::check_upgrade_response(spelled, kAccept) == status_101,
          "the accept header's name is taken in any case, with white space around name and value");
    const std::string wrong = with_first_header(answer, "Sec-WebSocket-Accept: " + std::string(kOtherAccept));
    check(!remote::check_upgrade_response(wrong, kAccept), "a first accept header with a wrong value fails the answer");
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::gateway_upgrade)
