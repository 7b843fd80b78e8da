// Include root: desktop/crates/quarnvale-channel/src (#include "ws/handshake.hpp").
// Text-level pieces of the WebSocket opening handshake: the server-side check of an
// upgrade request head, the accept value, the two templates and fresh client keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"

namespace qv::channel {

inline constexpr std::string_view WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct UpgradeRequest {
  std::string path;  // the request target as written, query included
  std::string key;   // last Sec-WebSocket-Key, trimmed, case kept, never empty
};

Result<UpgradeRequest> parse_upgrade_request(std::string_view head);

// base64(SHA-1(key text + GUID)); the key must be strict base64 of exactly 16 bytes.
Result<std::string> websocket_accept_key(std::string_view key);

std::string format_upgrade_request(std::string_view host, std::string_view path, std::string_view key);
// The 101 answer; a non-empty `protocol` adds "Sec-WebSocket-Protocol: <protocol>" after the accept header.
std::string format_upgrade_response(std::string_view accept, std::string_view protocol = {});

// A head cut into lines at every LF, a CR directly before the LF dropped; a last line
// without LF is a line too. Views into `head`.
std::vector<std::string_view> split_head_lines(std::string_view head);

// Every value of the header named `lowered_name` (lower case), in order, trimmed of white
// space, read from the lines after the first by the rules of parse_upgrade_request.
std::vector<std::string_view> header_values(std::string_view head, std::string_view lowered_name);

// 16 bytes from the secure random source as 24 base64 characters.
std::string new_websocket_key();

// Helpers of parse_upgrade_request, on lower-cased header values.
bool upgrade_names_websocket(std::string_view lowered_value);
bool connection_has_upgrade_token(std::string_view lowered_value);
ChannelFault missing_key_error();

}  // namespace qv::channel
