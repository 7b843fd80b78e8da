/*
 * Converts bytes to padded base64 and back. Encoding packs three bytes into a 24-bit word and cuts
 * it into four symbols, with the one or two bytes left over handled at the end. Decoding first
 * walks the text to check symbols and count the padding, then rebuilds the bytes group by group.
 * The second walk relies on the first: by then every symbol has a value and the length is a
 * multiple of four. Empty input gives an empty result both ways.
 */
#include "base64.hpp"

namespace qv::channel {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' also yields -1, so the decoder has to deal with padding before it asks for a value.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string describe_symbol(unsigned char c, std::size_t offset) {
  std::string out = "invalid symbol ";
  if (c >= 0x20 && c < 0x7f) {
    out += '\'';
    out += static_cast<char>(c);
    out += '\'';
  } else {
    static constexpr char hex[] = "0123456789abcdef";
    out += "0x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  out += " at offset " + std::to_string(offset);
  return out;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and so gives "TWFu".
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // Eight bits fill one symbol and part of a second, whose low four bits stay zero: "M" gives
  // "TQ==".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  // Symbols first, so that a stray character is named even in a text of the wrong length.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding: at most two, and only at the very end.
      std::size_t tail = text.size() - i;
      if (tail > 2 || text.find_first_not_of('=', i) != std::string_view::npos) {
        return "invalid padding at offset " + std::to_string(i);
      }
      pad = tail;
      break;
    }
    if (symbol_value(c) < 0) return describe_symbol(c, i);
  }
  if (text.size() % 4 != 0) return "invalid length " + std::to_string(text.size());
  if (pad > 0 && (text.size() % 4) == 0 && (text.size() - pad) % 4 < 2) {
    return "invalid padding at offset " + std::to_string(text.size() - pad);
  }

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t data_syms = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padded places count as zero, so the data bits keep their position in the 24-bit word.
      int s = k < data_syms ? symbol_value(static_cast<unsigned char>(text[i + k])) : 0;
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // Two symbols carry 12 bits but only one byte, so the spare four must be zero. "TQ==" passes,
    // while "TR==" gives 0x4D1000 and is refused; otherwise two texts would decode to the same
    // byte.
    if (data_syms == 2 && (v & 0xFFFF) != 0) {
      return "invalid last symbol at offset " + std::to_string(i + 1);
    }
    if (data_syms == 3 && (v & 0xFF) != 0) {
      return "invalid last symbol at offset " + std::to_string(i + 2);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (data_syms >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (data_syms == 4) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace qv::channel
