/*
 * Builds and checks the text of the WebSocket opening handshake, without doing any I/O itself. On
 * the server side a request head is cut into lines, the request line and headers are checked, and
 * the resulting key is turned into the accept value for the 101 answer. The client side makes a
 * random key and places it in the request template. The split lines and header values are views
 * into the caller's head, so that buffer must outlive them; a parsed request owns copies.
 */
#include "ws/handshake.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base64.hpp"
#include "crypto.hpp"
#include "text.hpp"

namespace qv::channel {

namespace {

// Splits at runs of Unicode white space, ignoring it at either end.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    s = text::trim_unicode_ws(s);
    if (s.empty()) return out;
    // The trim leaves a non-space character in front, so the piece is at least one byte long and
    // every round shortens `s`.
    std::size_t i = 0;
    while (i < s.size() && text::unicode_ws_len_at(s, i) == 0) ++i;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i);
  }
}

// A header line cut at its first ':': the trimmed, lower-cased name and the trimmed value.
std::optional<std::pair<std::string, std::string_view>> header_of(std::string_view line) {
  // Later colons stay in the value: "Host: a:80" gives "host" and "a:80". A line without a colon
  // yields nullopt, which both callers skip.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{text::ascii_lower(text::trim_unicode_ws(line.substr(0, colon))),
                   text::trim_unicode_ws(line.substr(colon + 1))};
}

}  // namespace

std::vector<std::string_view> split_head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  // "a\r\n\r\nb" gives "a", "" and "b". A final LF adds no empty line after it, and an empty head
  // gives no lines at all.
  for (std::string_view rest = head; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> header_values(std::string_view head, std::string_view lowered_name) {
  std::vector<std::string_view> out;
  auto lines = split_head_lines(head);
  // Index 0 is the request or status line, which could contain a colon too and must not be read as
  // a header.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto header = header_of(lines[i]);
    if (header && header->first == lowered_name) out.push_back(header->second);
  }
  return out;
}

bool upgrade_names_websocket(std::string_view lowered_value) {
  // This is a substring match, so a list such as "h2c, websocket" passes too.
  return lowered_value.find("websocket") != std::string_view::npos;
}

bool connection_has_upgrade_token(std::string_view lowered_value) {
  while (true) {
    std::size_t comma = lowered_value.find(',');
    // Without a comma, substr(0, npos) takes the whole rest, so the last token is tested before
    // the loop gives up. For "keep-alive, upgrade" the first round rejects "keep-alive" and the
    // second matches the trimmed "upgrade".
    if (text::trim_unicode_ws(lowered_value.substr(0, comma)) == "upgrade") return true;
    if (comma == std::string_view::npos) return false;
    lowered_value.remove_prefix(comma + 1);
  }
}

ChannelFault missing_key_error() { return ChannelFault::invalid_handshake("missing Sec-WebSocket-Key"); }

Result<UpgradeRequest> parse_upgrade_request(std::string_view head) {
  // A non-empty head yields at least one line, which lines.front() below relies on.
  if (head.empty()) return ChannelFault::invalid_handshake("empty head");

  std::vector<std::string_view> lines = split_head_lines(head);

  auto pieces = split_ws(lines.front());
  if (pieces.size() < 3) return ChannelFault::invalid_handshake("malformed request line");
  if (pieces[0] != "GET" || pieces[2] != "HTTP/1.1") {
    return ChannelFault::invalid_handshake("only GET ... HTTP/1.1 is accepted");
  }
  if (pieces[1].empty() || pieces[1].front() != '/') return ChannelFault::invalid_handshake("bad request path");

  // These are assigned, not accumulated, so the last header of a given name decides: version 13
  // followed by version 8 is refused.
  bool upgrade = false, connection = false, version = false;
  std::optional<std::string> key;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto header = header_of(lines[i]);
    if (!header) continue;
    const auto& [name, value] = *header;
    if (name == "upgrade") {
      upgrade = upgrade_names_websocket(text::ascii_lower(value));
    } else if (name == "connection") {
      connection = connection_has_upgrade_token(text::ascii_lower(value));
    } else if (name == "sec-websocket-version") {
      version = value == "13";
    } else if (name == "sec-websocket-key") {
      key = std::string(value);
    }
  }
  if (!upgrade || !connection) return ChannelFault::invalid_handshake("missing Upgrade/Connection headers");
  if (!version) return ChannelFault::invalid_handshake("unsupported Sec-WebSocket-Version");
  // A key header with a blank value counts as missing.
  if (!key || key->empty()) return missing_key_error();
  return UpgradeRequest{std::string(pieces[1]), std::move(*key)};
}

Result<std::string> websocket_accept_key(std::string_view key) {
  auto decoded = base64_decode_strict(key);
  if (!decoded) return ChannelFault::invalid_handshake("key is not base64: " + decoded.error());
  if (decoded->size() != 16) return ChannelFault::invalid_handshake("key must be exactly 16 bytes");
  // Decoding only validates the key. The hash covers its text as sent: 24 characters plus the 36
  // of the GUID make 60 bytes, and the 20-byte digest becomes 28 base64 characters.
  std::string input(key);
  input += WEBSOCKET_GUID;
  auto digest = crypto::sha1(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  return base64_encode(digest);
}

std::string format_upgrade_request(std::string_view host, std::string_view path, std::string_view key) {
  std::string out;
  // 114 is the exact length of the fixed text, including the closing blank line, so the appends
  // need no reallocation. Update it when the template changes.
  out.reserve(114 + host.size() + path.size() + key.size());
  out += "GET ";
  out += path;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  out += key;
  out += "\r\n\r\n";
  return out;
}

std::string format_upgrade_response(std::string_view accept, std::string_view protocol) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out += accept;
  // The text so far ends without a line break, so the optional header brings its own and the final
  // "\r\n\r\n" closes either form.
  if (!protocol.empty()) {
    out += "\r\nSec-WebSocket-Protocol: ";
    out += protocol;
  }
  out += "\r\n\r\n";
  return out;
}

std::string new_websocket_key() {
  std::array<std::uint8_t, 16> bytes{};
  // A failing random source leaves no safe key to offer; stopping beats a predictable one.
  if (!crypto::random_bytes(bytes)) std::abort();
  return base64_encode(bytes);
}

}  // namespace qv::channel
