// Fuzz entry: any bytes as a gateway's answer after TLS, as libcurl hands it to the gateway client:
// header lines one by one (interim and redirect heads first), then the body. Byte 0, bit 0: the
// answer is to a pairing request, whose body then goes through the pairing checks too.
//
// The client takes a success status with a UTF-8 body as the answer, and anything else as a
// refusal in the gateway's words or by its status. The desktop's readers of the pairing answer and
// of the error body accept what the channel library's readers accept, with the same texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/records/records.hpp"
#include "adapter/remote/channel_client.hpp"
#include "adapter/remote/gateway_pairing.hpp"
#include "fuzzing/check.hpp"
#include "pairing.hpp"
#include "platform/system/text.hpp"

namespace qv::fuzzing {

namespace {

constexpr std::string_view kPin = "00112233445566778899aabbccddeeff";

bool is_2xx(long status) { return status >= 200 && status <= 299; }

void check_error_text(const ServiceError& e) {
    check(!service_error_text(e).empty() && platform::is_valid_utf8(e.text()), "an error has a UTF-8 text");
}

// The records' reading of a body against the channel library's.
void compare_readers(std::string_view body) {
    if (auto lib = channel::read_pair_response(body)) {
        auto ours = read_json_document<PairResponse>(body);
        check(ours && ours->server_fingerprint == lib->server_fingerprint && ours->ca_pem == lib->ca_pem &&
                  ours->device_cert_pem == lib->device_cert_pem && ours->device_key_pem == lib->device_key_pem,
              "a pairing answer the channel library reads is read alike");
    }
    if (auto lib = channel::read_channel_error(body)) {
        auto ours = read_json_document<ChannelError>(body);
        check(ours && ours->error == lib->error, "an error body the channel library reads is read alike");
    }
}

void check_pairing(const std::string& body) {
    static const channel::DeviceKeyPair local = [] {
        auto keys = channel::generate_device_keypair();
        if (!keys) fail("no device key pair");
        return *keys;
    }();
    auto answer = read_json_document<PairResponse>(body);
    if (!answer) return;
    auto valid = remote::validate_pair_response(*answer, kPin, local.public_key_pem);
    if (valid) return;
    const ServiceErrorKind kind = valid.error().kind();
    check(kind == ServiceErrorKind::InvalidInput || kind == ServiceErrorKind::Protocol,
          "a pairing answer that does not hold is invalid input or a protocol error");
    check_error_text(valid.error());
}

}  // namespace

int gateway_answer(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool pairing = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    remote::GatewayAnswerHead head;
    bool ended = false;
    while (!ended) {
        const std::size_t lf = rest.find('\n');
        // libcurl hands over whole lines only: a head that breaks off is a failed transfer.
        if (lf == std::string_view::npos) break;
        const long before = head.status;
        ended = remote::read_gateway_head_line(head, rest.substr(0, lf + 1));
        rest.remove_prefix(lf + 1);
        check(ended == head.done, "the head ends when the reader says so");
        check(head.status == before || (head.status >= -99 && head.status <= 999), "a status has three digits at most");
    }
    compare_readers(rest);
    if (!ended) return 0;
    check(head.status < 100 || head.status > 199, "an interim head never ends the answer's");

    const std::string body(rest);
    auto answer = remote::read_gateway_answer(head.status, body);
    if (answer) {
        check(is_2xx(head.status) && *answer == body && platform::is_valid_utf8(body),
              "an answer is the whole UTF-8 body of a success status");
        if (pairing) check_pairing(*answer);
        return 0;
    }
    check_error_text(answer.error());
    if (is_2xx(head.status)) {
        check(answer.error().kind() == ServiceErrorKind::Protocol && !platform::is_valid_utf8(body),
              "a success status is refused only for a body that is not UTF-8");
        return 0;
    }
    check(answer.error().kind() == ServiceErrorKind::ServiceRejected, "another status is a rejection");
    if (auto said = read_json_document<ChannelError>(body); said && !said->error.empty()) {
        check(answer.error().text() == said->error, "the rejection is the gateway's own words");
    }
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::gateway_answer)
