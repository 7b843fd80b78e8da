/*
 * Splits PEM text into labelled sections of decoded bytes and writes such bytes back as PEM. Each
 * next() resumes at pos_, skips lines up to a BEGIN marker, gathers the body until the matching
 * END marker and decodes it in one go. Lines are trimmed before the marker tests, so indentation
 * and LF or CR LF ends are accepted, while pem_encode writes one fixed layout.
 */
#include "pem.hpp"

#include "base64.hpp"

namespace qv::channel {

namespace {
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The label of a marker line "<prefix><label>-----", or nullopt when the line is not one.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view prefix) {
  // Keeps the prefix and the closing dashes from overlapping: "-----BEGIN -----" yields an empty
  // label, anything shorter none.
  if (line.size() < prefix.size() + kDashes.size()) return std::nullopt;
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  if (line.substr(line.size() - kDashes.size()) != kDashes) return std::nullopt;
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}
}  // namespace

Result<std::optional<PemSection>, std::string> PemReader::next() {
  auto next_line = [this](std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t nl = text_.find('\n', pos_);
    std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
    line = trim(text_.substr(pos_, end - pos_));
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return true;
  };
  auto fail = [this](std::string why) -> Result<std::optional<PemSection>, std::string> {
    // With the position at the end, the next call returns nullopt instead of resuming inside a
    // broken section.
    pos_ = text_.size();
    return why;
  };

  std::string_view line;
  std::optional<std::string_view> label;
  while (next_line(line)) {
    label = marker_label(line, kBegin);
    if (label) break;
  }
  if (!label) return std::optional<PemSection>{};

  std::string body;
  while (true) {
    if (!next_line(line)) return fail("missing END line for " + std::string(*label));
    if (marker_label(line, kBegin)) return fail("BEGIN line inside the " + std::string(*label) + " section");
    if (auto end_label = marker_label(line, kEnd)) {
      if (*end_label != *label) {
        return fail("END line " + std::string(*end_label) + " does not match BEGIN line " + std::string(*label));
      }
      break;
    }
    // Joined without line breaks, so a base64 group may straddle two lines; blanks inside a line
    // still reach the decoder.
    body += line;
  }
  auto der = base64_decode_strict(body);
  if (!der) return fail("invalid base64 in " + std::string(*label) + " section: " + der.error());
  return std::optional<PemSection>{PemSection{std::string(*label), std::move(der).value()}};
}

std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
  std::string b64 = base64_encode(der);
  std::string out;
  // CR LF per 64 characters comes to size/32; the markers take 34 bytes besides the labels, and
  // the spare covers a short last line.
  out.reserve(b64.size() + b64.size() / 32 + 2 * label.size() + 40);
  out += kBegin;
  out += label;
  out += "-----\r\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    // append stops at the end of b64: 100 characters give lines of 64 and 36.
    out.append(b64, i, 64);
    out += "\r\n";
  }
  out += kEnd;
  out += label;
  out += "-----\r\n";
  return out;
}

}  // namespace qv::channel
