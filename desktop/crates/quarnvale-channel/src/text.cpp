/*
 * Validates UTF-8 and builds on that check to repair text and to measure or trim Unicode white
 * space; ascii_lower works on bytes alone. decode_at is the shared step: it takes a length from
 * the first byte and has is_valid_utf8 judge just those bytes. On its 0, replacement writes
 * U+FFFD, while the white space functions see no match.
 */
#include "text.hpp"

namespace qv::channel::text {

bool is_valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0, n = b.size();
  while (i < n) {
    std::uint8_t c = b[i];
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms; refusing them here spares length 2 a check
    // below.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Refuses overlong and too large values: E0 80 80 gives 0, F4 90 80 80 gives 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // Surrogates are not characters in UTF-8, so ED A0 80 (0xD800) is refused.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

namespace {
bool is_ws(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the character starting at `i`; returns its length (0 if not valid UTF-8).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // Unchecked read: callers must keep i below s.size().
  auto c = static_cast<std::uint8_t>(s[i]);
  // Only a first guess: 0xF8 and above count as 4 here and fail the validity check.
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (!is_valid_utf8(s.substr(i, len))) return 0;
  cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return len;
}
}  // namespace

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_at(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // One byte at a time, so a valid character that follows survives: E2 82 41 becomes two
      // U+FFFD and "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t unicode_ws_len_at(std::string_view s, std::size_t i) {
  std::uint32_t cp = 0;
  std::size_t len = decode_at(s, i, cp);
  return len != 0 && is_ws(cp) ? len : 0;
}

std::string_view trim_unicode_ws(std::string_view s) {
  while (!s.empty()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_at(s, 0, cp);
    if (len == 0 || !is_ws(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp = 0;
    std::size_t len = decode_at(s, start, cp);
    // The character must reach the end: in 61 20 80 the step back lands on the space, whose length
    // 1 leaves 80 over, so trimming stops.
    if (len == 0 || start + len != s.size() || !is_ws(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or above, so UTF-8 stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv::channel::text
