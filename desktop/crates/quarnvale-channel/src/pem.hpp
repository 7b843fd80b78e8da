// Include root: desktop/crates/quarnvale-channel/src.
// RFC 7468 textual encoding: a reader that yields sections in order, and a writer
// that uses CR LF line ends and 64-character lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"

namespace qv::channel {

struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

// Reads one section at a time; text outside sections is ignored.
class PemReader {
 public:
  explicit PemReader(std::string_view text) : text_(text) {}

  // The next section, std::nullopt at the end of the text, or the description of a
  // malformed section (after which the reader stays at the end).
  Result<std::optional<PemSection>, std::string> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "-----BEGIN <label>-----", base64 in 64-character lines, "-----END <label>-----", every line ended by CR LF.
std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace qv::channel
