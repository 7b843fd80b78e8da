// Include root: desktop/crates/quarnvale-channel/src.
// Standard base64 (RFC 4648 alphabet, "=" padding), read strictly: padding required,
// unused low bits of the last symbol zero, no white space.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace qv::channel {

std::string base64_encode(std::span<const std::uint8_t> data);

// Failure: a description of the fault (symbol and offset, length, padding).
Result<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

}  // namespace qv::channel
