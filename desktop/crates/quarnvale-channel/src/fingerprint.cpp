/*
 * Derives key fingerprints from DER keys, certificates and PEM text, and brings typed fingerprints
 * to the same form. Each derivation reduces its input to a SubjectPublicKeyInfo and ends in
 * spki_fingerprint, so a certificate and its bare public key give the same result when that DER is
 * the same. Failures from the helpers are wrapped in the fault kind that fits the input.
 */
#include "fingerprint.hpp"

#include "base64.hpp"
#include "crypto.hpp"
#include "pem.hpp"
#include "text.hpp"

namespace qv::channel {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string spki_fingerprint(std::span<const std::uint8_t> spki_der) {
  auto digest = crypto::sha256(spki_der);
  std::string out;
  out.reserve(32);
  // Only the first 16 of the 32 digest bytes are used, two digits each; 0x0A becomes "0a", with
  // its leading zero kept.
  for (std::size_t i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Result<std::string> certificate_fingerprint(std::span<const std::uint8_t> certificate_der) {
  auto spki = crypto::certificate_spki_der(certificate_der);
  if (!spki) return ChannelFault::invalid_key_material(spki.error());
  return spki_fingerprint(spki.value());
}

Result<std::string> certificate_pem_fingerprint(std::string_view pem) {
  PemReader reader(pem);
  // Sections with other labels are skipped, but a section that cannot be read ends the search with
  // an error even if a certificate follows.
  while (true) {
    auto section = reader.next();
    if (!section) return ChannelFault::invalid_key_material(section.error());
    if (!section.value()) return ChannelFault::invalid_key_material("no CERTIFICATE block in PEM input");
    if (section.value()->label == "CERTIFICATE") return certificate_fingerprint(section.value()->der);
  }
}

Result<std::string> public_key_pem_fingerprint(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  // Text ahead of the BEGIN line is ignored, unlike text after the END line.
  std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return ChannelFault::invalid_public_key("missing PUBLIC KEY BEGIN line");
  std::size_t body_start = begin + kBegin.size();
  std::size_t end = pem.find(kEnd, body_start);
  if (end == std::string_view::npos) return ChannelFault::invalid_public_key("missing PUBLIC KEY END line");

  std::string_view body = pem.substr(body_start, end - body_start);
  std::vector<std::uint8_t> der;
  // Each line is decoded by itself, so each must be complete base64: a 64-character line adds 48
  // bytes, and a line of 63 characters is refused.
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // Without a further line feed the rest is the last line, and the empty view ends the loop.
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    // Trimming also removes the carriage return of a CRLF line end, which the strict decoder would
    // refuse.
    line = text::trim_unicode_ws(line);
    if (line.empty()) continue;
    auto bytes = base64_decode_strict(line);
    if (!bytes) return ChannelFault::invalid_public_key("invalid base64: " + bytes.error());
    der.insert(der.end(), bytes->begin(), bytes->end());
  }

  // Only white space may follow the block; a tail that is not UTF-8 is not white space.
  std::string_view tail = pem.substr(end + kEnd.size());
  if (!text::trim_unicode_ws(tail).empty()) {
    return ChannelFault::invalid_public_key("trailing data after PEM block");
  }
  if (der.empty()) return ChannelFault::invalid_public_key("empty PEM body");
  return spki_fingerprint(der);
}

std::string strip_fingerprint_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ':') continue;
    out += c;
  }
  return out;
}

Result<std::string> normalize_fingerprint(std::string_view text) {
  std::string digits = strip_fingerprint_separators(text);
  // Counted after the separators are gone, so eight groups of four joined by colons, 39 characters
  // as typed, still pass.
  if (digits.size() != 32) return ChannelFault::invalid_fingerprint(std::string(text));
  for (char& c : digits) {
    if (c >= '0' && c <= '9') continue;
    if (c >= 'a' && c <= 'f') continue;
    if (c >= 'A' && c <= 'F') {
      // Lower case matches the output of spki_fingerprint, so the two can be compared as plain
      // strings.
      c = static_cast<char>(c - 'A' + 'a');
      continue;
    }
    return ChannelFault::invalid_fingerprint(std::string(text));
  }
  return digits;
}

}  // namespace qv::channel
