/*
 * Turns raw bytes into inputs for the channel parsers and aborts when a result breaks a rule. The
 * entry points share no state of their own. Where a parser accepts, its value is mostly written
 * out and read again and must come back unchanged; where it refuses, the fault's kind or text is
 * checked. A refusal is therefore a normal outcome and still returns 0.
 */
#include "fuzz_entries.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "base64.hpp"
#include "fingerprint.hpp"
#include "fuzzing/check.hpp"
#include "pairing.hpp"
#include "pem.hpp"
#include "support.hpp"
#include "text.hpp"
#include "ws/codec.hpp"
#include "ws/handshake.hpp"

namespace qv::channel::fuzz {

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

int frame_reader(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Two low bits of byte 0 count: 3 gives the client role with one-byte reads, 0 the server role
  // with reads of any length.
  WsRole role = (data[0] & 1) ? WsRole::Client : WsRole::Server;
  testing::MemStream stream(std::vector<std::uint8_t>(data + 1, data + size));
  // Short reads exercise the exact-read loops.
  stream.max_read = (data[0] & 2) ? 1 : SIZE_MAX;
  WsReader<testing::MemStream> reader(std::move(stream), role);
  while (true) {
    auto r = reader.read_message();
    if (!r) {
      check(!channel_fault_text(r.error()).empty());
      return 0;
    }
    if (!*r) {
      // An empty result is the end of the stream, which may not fall between the fragments of a
      // message; that has to arrive as a fault above.
      check(!reader.fragment_open());
      return 0;
    }
    const WsMessage& m = **r;
    if (auto* t = std::get_if<WsText>(&m)) check(text::is_valid_utf8(t->text) && t->text.size() <= MAX_MESSAGE_LEN);
    if (auto* b = std::get_if<WsBinary>(&m)) check(b->bytes.size() <= MAX_MESSAGE_LEN);
    // 125 bytes is the most a WebSocket control frame can carry.
    if (auto* p = std::get_if<WsPing>(&m)) check(p->payload.size() <= 125);
    if (auto* p = std::get_if<WsPong>(&m)) check(p->payload.size() <= 125);
    if (auto* c = std::get_if<WsClose>(&m)) check(!c->status || text::is_valid_utf8(c->status->reason));
  }
}

int upgrade_request(const std::uint8_t* data, std::size_t size) {
  std::string head(reinterpret_cast<const char*>(data), size);
  auto req = parse_upgrade_request(head);
  if (!req) {
    check(req.error().kind() == ChannelFault::Kind::InvalidHandshake);
    return 0;
  }
  check(!req->path.empty() && req->path.front() == '/');
  // A non-empty key may still not be base64 of 16 bytes, so websocket_accept_key may refuse it
  // below; if it accepts, the 20-byte SHA-1 digest gives 28 characters.
  check(!req->key.empty());
  // What we accept, we can answer; what we write, we accept again unchanged.
  if (auto accept = websocket_accept_key(req->key)) check(accept->size() == 28);
  // A blank in the path or a line break in the key would split differently on this second read and
  // show up here.
  auto again = parse_upgrade_request(format_upgrade_request("h", req->path, req->key));
  check(again && again->path == req->path && again->key == req->key);
  return 0;
}

namespace {

using qv::fuzzing::check;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

bool is_fingerprint(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

int pem_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  PemReader reader(text);
  for (;;) {
    auto section = reader.next();
    if (!section) {
      check(!section.error().empty(), "a malformed section is described");
      // A refusal must leave the reader at its end: the next call succeeds with an empty result,
      // so a caller that goes on cannot loop forever.
      auto after = reader.next();
      check(after && !*after, "the reader stays at the end after a malformed section");
      break;
    }
    if (!*section) break;
    // What was read writes out and reads back as that one section.
    const PemSection& read = **section;
    const std::string written = pem_encode(read.label, read.der);
    PemReader again(written);
    auto first = again.next();
    check(first && *first && (*first)->label == read.label && (*first)->der == read.der,
          "a written section reads back unchanged");
    auto end = again.next();
    check(end && !*end, "a written section is the only one");
  }
  auto cert = certificate_pem_fingerprint(text);
  check(cert ? is_fingerprint(*cert) : cert.error().kind() == ChannelFault::Kind::InvalidKeyMaterial,
        "a certificate fingerprint or InvalidKeyMaterial");
  auto key = public_key_pem_fingerprint(text);
  check(key ? is_fingerprint(*key) : key.error().kind() == ChannelFault::Kind::InvalidPublicKey,
        "a key fingerprint or InvalidPublicKey");
  return 0;
}

int base64_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  auto decoded = base64_decode_strict(text);
  if (decoded) {
    // Encoding the result again exposes leniency: text with missing padding or stray low bits
    // would decode to bytes whose encoding differs from it.
    check(base64_encode(*decoded) == text, "strict decoding accepts only the one canonical text");
  } else {
    // Before :: only namespaces and types are looked up, so text:: means the namespace although a
    // local variable text is in scope.
    check(!decoded.error().empty() && text::is_valid_utf8(decoded.error()), "a refusal is described in UTF-8");
  }
  const std::string encoded = base64_encode(std::span(data, size));
  auto back = base64_decode_strict(encoded);
  // Size is compared first because std::equal takes its length from back and would read past data
  // if back were longer.
  check(back && back->size() == size && std::equal(back->begin(), back->end(), data), "any bytes encode and decode back");
  return 0;
}

int operator_codes(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  auto code = normalize_pairing_code(text);
  if (code) {
    const std::string canonical = pairing_code_str(*code);
    check(canonical.size() == PAIRING_CODE_LEN &&
              canonical.find_first_not_of(CROCKFORD_ALPHABET) == std::string::npos,
          "a code is nine symbols of the alphabet");
    auto again = normalize_pairing_code(canonical);
    check(again && *again == *code, "a canonical code reads as itself");
    // Position i of the input is held against position i of the code, so an accepted input may
    // have no separators among its first nine characters. A typed O, for example, has to come out
    // as 0, and i or L as 1.
    for (std::size_t i = 0; i < PAIRING_CODE_LEN; ++i) {
      const char typed = text::ascii_lower(text.substr(i, 1))[0];
      const char got = text::ascii_lower(canonical.substr(i, 1))[0];
      check(typed == got || (got == '0' && typed == 'o') || (got == '1' && (typed == 'i' || typed == 'l')),
            "each symbol is the typed one or its alias");
    }
  } else {
    check(code.error().kind() == ChannelFault::Kind::InvalidPairingCode && !code.error().detail().empty() &&
              text::is_valid_utf8(code.error().detail()),
          "a refused code is InvalidPairingCode with a UTF-8 text");
  }
  auto fingerprint = normalize_fingerprint(text);
  if (fingerprint) {
    check(is_fingerprint(*fingerprint), "a fingerprint is 32 lower-case hex digits");
    check(*fingerprint == text::ascii_lower(strip_fingerprint_separators(text)), "only separators and case change");
  } else {
    check(fingerprint.error().kind() == ChannelFault::Kind::InvalidFingerprint &&
              fingerprint.error().detail() == text,
          "a refused fingerprint carries the input unchanged");
  }
  return 0;
}

namespace {

// A reader's refusal names its record and says why in UTF-8; what it accepts is UTF-8 and reads
// back unchanged once written as JSON.
template <class Record, class Read, class Fields>
void check_record_reader(std::string_view text, const char* record, Read read, Fields fields) {
  auto r = read(text);
  if (!r) {
    const std::string& why = r.error();
    // The prefix is 7 characters for struct and its blank, the record's name, and 2 for the colon
    // and blank. For PairResponse that is 12 + 9 = 21, so a text longer than 21 gives a reason.
    check(why.rfind(std::string("struct ") + record + ": ", 0) == 0 && why.size() > std::strlen(record) + 9,
          "a refusal names its record and says why");
    check(text::is_valid_utf8(why), "a refusal is described in UTF-8");
    return;
  }
  nlohmann::ordered_json written = nlohmann::ordered_json::object();
  // fields returns pointers into the record it is given, so r has to outlive this loop and, with
  // again, the comparison at the end.
  for (auto [name, value] : fields(*r)) {
    // Has to come before dump, which throws on a string that is not UTF-8 and would hide which
    // rule failed.
    check(text::is_valid_utf8(*value), "an accepted field is UTF-8");
    written[name] = *value;
  }
  auto again = read(written.dump());
  check(static_cast<bool>(again), "an accepted record written as JSON reads again");
  auto a = fields(*r), b = fields(*again);
  for (std::size_t i = 0; i < a.size(); ++i) check(*a[i].second == *b[i].second, "it reads back unchanged");
}

}  // namespace

int gateway_answers(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  // The names become the JSON keys for the second read, so they must match those the reader looks
  // up; a field left out here is not compared.
  check_record_reader<PairResponse>(text, "PairResponse", read_pair_response, [](const PairResponse& p) {
    return std::vector<std::pair<const char*, const std::string*>>{{"server_fingerprint", &p.server_fingerprint},
                                                                   {"ca_pem", &p.ca_pem},
                                                                   {"device_cert_pem", &p.device_cert_pem},
                                                                   {"device_key_pem", &p.device_key_pem}};
  });
  check_record_reader<ChannelError>(text, "ChannelError", read_channel_error, [](const ChannelError& e) {
    return std::vector<std::pair<const char*, const std::string*>>{{"error", &e.error}};
  });
  return 0;
}

}  // namespace qv::channel::fuzz
