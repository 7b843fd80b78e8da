/*
 * Pins the formats of the WebSocket upgrade: which request heads are accepted, which refusal text
 * a bad one gets, and the exact bytes of the formatted request and response. Parsing and key
 * validation are separate steps: parse_upgrade_request takes a key that is merely non-empty, and
 * websocket_accept_key insists on strict base64 of 16 bytes. The request tables build most of
 * their input with head().
 */
#include <gtest/gtest.h>

#include <set>

#include "base64.hpp"
#include "ws/handshake.hpp"

namespace qv::channel {
namespace {

// The sample key from RFC 6455 and, below it, the accept value given there, so the result is
// checked against an outside reference.
constexpr const char* kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Writes headers parted by '|' as lines with the given ending and closes with an empty line: "A:
// 1|B: 2" gives the request line, two headers and the blank. A '|' inside a header value would
// split it.
std::string head(const std::string& request_line, const std::string& headers, const char* eol = "\r\n") {
  std::string out = request_line + eol;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find('|', start);
    if (end == std::string::npos) end = headers.size();
    out += headers.substr(start, end - start) + eol;
    start = end + 1;
  }
  return out + eol;
}

// A complete, valid set of headers; refusal cases about the request line use it so that nothing
// else can be the cause.
const std::string kHeaders = std::string("Host: h|Upgrade: websocket|Connection: Upgrade|Sec-WebSocket-Version: 13|Sec-WebSocket-Key: ") + kRfcKey;

TEST(UpgradeRequest, RfcExampleAndAcceptValue) {
  auto req = parse_upgrade_request(head("GET /ws HTTP/1.1", kHeaders));
  ASSERT_TRUE(req) << channel_fault_text(req.error());
  EXPECT_EQ(req->path, "/ws");
  EXPECT_EQ(req->key, kRfcKey);
  auto accept = websocket_accept_key(req->key);
  ASSERT_TRUE(accept);
  EXPECT_EQ(*accept, kRfcAccept);
}

TEST(UpgradeRequest, AcceptedVariants) {
  struct Case {
    std::string head;
    std::string path;
    std::string key;
  };
  const std::string key = std::string("Sec-WebSocket-Key: ") + kRfcKey;
  // A bare line feed ends a line too, a fourth word on the request line is ignored, and websockets
  // passes because Upgrade is searched for a substring. The key Second shows that the parser does
  // not check a key's form. In the white space row the literal is cut before 13, since \xA013
  // would be read as one oversized escape.
  const Case cases[] = {
      {head("GET /ws HTTP/1.1", kHeaders, "\n"), "/ws", kRfcKey},
      {head("GET /a?b=c%20d HTTP/1.1",
            "upgrade: WebSocket|CONNECTION: keep-alive, Upgrade|Sec-WebSocket-Version:  13 |" + key),
       "/a?b=c%20d", kRfcKey},
      {head("  GET   /ws   HTTP/1.1   extra", "Upgrade: websockets|Connection: upgrade|Sec-WebSocket-Version: 13|" + key),
       "/ws", kRfcKey},
      {head("GET / HTTP/1.1", "Upgrade: h2c, websocket|Connection: Upgrade|Sec-WebSocket-Version: 13|" + key), "/",
       kRfcKey},
      // Headers after an empty line still count; the last key wins; a line without ':' is skipped.
      {head("GET /ws HTTP/1.1", "Upgrade: websocket|Connection: Upgrade|no colon here|Sec-WebSocket-Key: first") +
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key:  Second \r\n",
       "/ws", "Second"},
      // Unicode white space splits the request line and trims names and values; inner blanks of a key stay.
      {"GET\xC2\xA0/u\xE3\x80\x80HTTP/1.1\r\nUpgrade:\xE2\x80\x83websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version:\xC2\xA0" "13\r\nSec-WebSocket-Key: a b\xE2\x80\xA8\r\n\r\n",
       "/u", "a b"},
      // The last line may lack its line feed.
      {"GET /x HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" + key, "/x",
       kRfcKey},
  };
  for (const auto& c : cases) {
    auto req = parse_upgrade_request(c.head);
    ASSERT_TRUE(req) << c.head << channel_fault_text(req.error());
    EXPECT_EQ(req->path, c.path);
    EXPECT_EQ(req->key, c.key);
  }
}

TEST(UpgradeRequest, RefusalsInCheckOrder) {
  struct Case {
    std::string head;
    const char* text;
  };
  const std::string key = std::string("Sec-WebSocket-Key: ") + kRfcKey;
  // Where a head breaks more than one rule, the expected text is that of the rule checked first:
  // with neither Upgrade nor a version, Upgrade is reported. The last of repeated headers counts,
  // so version 13 followed by 8 and a good key followed by a blank one are both refused.
  const Case cases[] = {
      {"", "empty head"},
      {"\n", "malformed request line"},
      {head("GET /ws", kHeaders), "malformed request line"},
      {head("get /ws HTTP/1.1", kHeaders), "only GET ... HTTP/1.1 is accepted"},
      {head("GET /ws HTTP/1.0", kHeaders), "only GET ... HTTP/1.1 is accepted"},
      {head("GET ws HTTP/1.1", kHeaders), "bad request path"},
      {head("GET http://h/ws HTTP/1.1", kHeaders), "bad request path"},
      {head("GET /ws HTTP/1.1", "Connection: Upgrade|Sec-WebSocket-Version: 13|" + key), "missing Upgrade/Connection headers"},
      {head("GET /ws HTTP/1.1", "Upgrade: websocket|Connection: Upgraded|Sec-WebSocket-Version: 13|" + key),
       "missing Upgrade/Connection headers"},
      {head("GET /ws HTTP/1.1", "Connection: Upgrade|" + key), "missing Upgrade/Connection headers"},
      // A later Upgrade header without websocket overrides an earlier good one.
      {head("GET /ws HTTP/1.1", "Upgrade: websocket|Upgrade: h2c|Connection: Upgrade|Sec-WebSocket-Version: 13|" + key),
       "missing Upgrade/Connection headers"},
      {head("GET /ws HTTP/1.1", "Upgrade: websocket|Connection: Upgrade|" + key), "unsupported Sec-WebSocket-Version"},
      {head("GET /ws HTTP/1.1", "Upgrade: websocket|Connection: Upgrade|Sec-WebSocket-Version: 13, 8|" + key),
       "unsupported Sec-WebSocket-Version"},
      {head("GET /ws HTTP/1.1",
            "Upgrade: websocket|Connection: Upgrade|Sec-WebSocket-Version: 13|Sec-WebSocket-Version: 8|" + key),
       "unsupported Sec-WebSocket-Version"},
      {head("GET /ws HTTP/1.1", "Upgrade: websocket|Connection: Upgrade|Sec-WebSocket-Version: 13"),
       "missing Sec-WebSocket-Key"},
      {head("GET /ws HTTP/1.1", "Upgrade: websocket|Connection: Upgrade|Sec-WebSocket-Version: 13|" + key +
                                    "|Sec-WebSocket-Key:   "),
       "missing Sec-WebSocket-Key"},
  };
  for (const auto& c : cases) {
    auto req = parse_upgrade_request(c.head);
    ASSERT_FALSE(req) << c.head;
    EXPECT_EQ(channel_fault_text(req.error()), std::string("websocket handshake is invalid: ") + c.text) << c.head;
  }
  EXPECT_EQ(channel_fault_text(missing_key_error()), "websocket handshake is invalid: missing Sec-WebSocket-Key");
}

TEST(AcceptKey, RefusesKeysThatAreNotSixteenBytesOfStrictBase64) {
  // 12 bytes encode to 16 characters and 20 to 28, both valid base64, so only the length rule can
  // refuse them.
  std::vector<std::uint8_t> twelve(12, 1), twenty(20, 2);
  struct Case {
    std::string key;
    std::string prefix;
  };
  // The first key lacks its padding. The second ends in R, 17 or binary 010001, where the sample
  // has Q, 16 or 010000; before == only the top two bits carry data, so the set low bit makes it
  // non-canonical. The third holds a character outside the alphabet.
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ", "websocket handshake is invalid: key is not base64: "},
      {"dGhlIHNhbXBsZSBub25jZR==", "websocket handshake is invalid: key is not base64: "},
      {"dGhlIHNhbXBsZSBub25j*Q==", "websocket handshake is invalid: key is not base64: "},
      {base64_encode(twelve), "websocket handshake is invalid: key must be exactly 16 bytes"},
      {base64_encode(twenty), "websocket handshake is invalid: key must be exactly 16 bytes"},
  };
  for (const auto& c : cases) {
    auto r = websocket_accept_key(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(channel_fault_text(r.error()).rfind(c.prefix, 0), 0u) << channel_fault_text(r.error());
  }
}

TEST(Templates, ExactBytes) {
  auto req = format_upgrade_request("gw.example", "/v1/tunnel/s1/terminal", kRfcKey);
  EXPECT_EQ(req,
            "GET /v1/tunnel/s1/terminal HTTP/1.1\r\nHost: gw.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  // The fixed text alone is 114 bytes, and empty values are written without a refusal. The
  // response below has 101 fixed bytes plus the 28 of the accept value.
  EXPECT_EQ(format_upgrade_request("", "", "").size(), 114u);
  auto resp = format_upgrade_response(kRfcAccept);
  EXPECT_EQ(resp, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: ") + kRfcAccept + "\r\n\r\n");
  EXPECT_EQ(resp.size(), 129u);
  EXPECT_EQ(format_upgrade_response(kRfcAccept, "tty"),
            std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: ") + kRfcAccept + "\r\nSec-WebSocket-Protocol: tty\r\n\r\n");
  // Our own request passes our own check.
  auto parsed = parse_upgrade_request(req);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->path, "/v1/tunnel/s1/terminal");
}

TEST(HeaderValues, ReadByTheRequestRulesInOrder) {
  // The request line never counts; names match without regard to case, values are trimmed,
  // lines without ':' are skipped and lines after an empty line still count.
  const std::string text =
      "GET /origin:x HTTP/1.1\r\nOrigin: a://b\r\nno colon\r\n ORIGIN :\t c \nX-Origin: d\r\n\r\norigin:e";
  EXPECT_EQ(header_values(text, "origin"), (std::vector<std::string_view>{"a://b", "c", "e"}));
  EXPECT_TRUE(header_values(text, "sec-websocket-protocol").empty());
  EXPECT_TRUE(header_values("", "origin").empty());
  // One carriage return before a line feed goes with it, but the last piece has no line feed and
  // keeps its own.
  EXPECT_EQ(split_head_lines("a\r\nb\n\r\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
}

TEST(NewKey, FreshAndAcceptable) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    auto key = new_websocket_key();
    // 16 bytes are five groups of three and one byte over: 6 * 4 = 24 characters, the last two of
    // them padding.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_TRUE(key.ends_with("=="));
    EXPECT_TRUE(websocket_accept_key(key));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 32u);
}

TEST(HeaderRules, UpgradeAndConnectionTokens) {
  // Upgrade is matched as a substring, Connection by whole tokens: "keep-alive upgrade" has no
  // comma, so it is one token and does not match.
  EXPECT_TRUE(upgrade_names_websocket("websocket"));
  EXPECT_TRUE(upgrade_names_websocket("xwebsocketsy"));
  EXPECT_FALSE(upgrade_names_websocket("web socket"));
  EXPECT_TRUE(connection_has_upgrade_token("keep-alive,  upgrade "));
  EXPECT_FALSE(connection_has_upgrade_token("upgraded"));
  EXPECT_FALSE(connection_has_upgrade_token("keep-alive upgrade"));
}

}  // namespace
}  // namespace qv::channel
