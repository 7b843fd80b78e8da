// Include root: desktop/crates/quarnvale-channel/src. Internal text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::channel::text {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// `s` with every byte that starts no valid UTF-8 character replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

// Length of the Unicode White_Space character that starts at `i`, 0 when none does.
std::size_t unicode_ws_len_at(std::string_view s, std::size_t i);

// Removes Unicode White_Space characters (encoded as UTF-8) from both ends.
std::string_view trim_unicode_ws(std::string_view s);

// Changes only the ASCII letters A to Z.
std::string ascii_lower(std::string_view s);

}  // namespace qv::channel::text
