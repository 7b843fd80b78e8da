/*
 * Tests the WebSocket frame reader and writer, first over in-memory streams and then, where
 * coroutines are available, over a connected pair of sockets. frame() builds wire bytes without
 * the writer, so most reader tests do not depend on it. read_all and read_all_async both reduce a
 * run to an Outcome, which lets the last test hold the asynchronous reader to the results of the
 * synchronous one. The tables of malformed and cut-off input serve both readers, so a row added
 * there is tested both ways.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "support.hpp"
#include "ws/codec.hpp"

namespace qv::channel {
namespace {

using testing::MemStream;
using Bytes = std::vector<std::uint8_t>;

// A literal converted to string_view ends at its first NUL, so payloads with zero bytes are
// written as Bytes lists instead.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One frame on the wire. `len_form` forces 7, 16 or 64-bit length encoding; `declared` overrides the length.
Bytes frame(std::uint8_t b0, Bytes payload, bool masked = false, int len_form = 0,
            std::optional<std::uint64_t> declared = std::nullopt) {
  // A fixed key keeps the wire bytes the same on every run.
  const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  Bytes out{b0};
  // With `declared` the header announces a length that the payload need not have, which lets a
  // test offer a large length without sending the bytes.
  std::uint64_t len = declared.value_or(payload.size());
  // Without a forced form the shortest valid one is taken: 125 fits the 7-bit field, 126 needs 16
  // bits and 65536 needs 64. Forcing a wider form produces the non-minimal encodings that the
  // reader must refuse.
  int form = len_form ? len_form : len <= 125 ? 7 : len <= 65535 ? 16 : 64;
  std::uint8_t m = masked ? 0x80 : 0;
  if (form == 7) {
    out.push_back(static_cast<std::uint8_t>(m | len));
  } else if (form == 16) {
    // 126 in the 7-bit field announces two length bytes, high byte first: a length of 300 follows
    // as 01 2C.
    out.push_back(m | 126);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(m | 127);
    // Eight length bytes, high byte first, with shifts from 56 down to 0.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  if (masked) {
    out.insert(out.end(), key, key + 4);
    // `payload` was taken by value, so masking it here leaves the caller's bytes alone.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads every message until the end or a failure; returns the messages and the final fault text, if any.
struct Outcome {
  std::vector<WsMessage> messages;
  // Set when reading stopped on a failure; `messages` still holds what arrived before it.
  std::optional<std::string> fault;
  // Set only by a clean end, so after read_all exactly one of `fault` and `ended` is set.
  bool ended = false;
};
Outcome read_all(Bytes input, WsRole role) {
  WsReader<MemStream> reader(MemStream(std::move(input)), role);
  Outcome out;
  while (true) {
    auto r = reader.read_message();
    // The result has two layers: a failed result carries the fault, while a successful one with an
    // empty optional means that the stream ended between messages.
    if (!r) {
      out.fault = channel_fault_text(r.error());
      return out;
    }
    if (!*r) {
      out.ended = true;
      return out;
    }
    out.messages.push_back(std::move(**r));
  }
}

// The first byte of a frame is FIN combined with an opcode. A message in pieces starts with TEXT
// or BINARY without FIN, goes on with CONT and ends with FIN | CONT.
constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t TEXT = 1, BINARY = 2, CONT = 0, CLOSE = 8, PING = 9, PONG = 10;

struct MalformedCase {
  // Labels the row in failure output; the numbers are sections of RFC 6455.
  const char* rule;
  // The role of the reader under test, not of the sender: a Server reader expects masked frames, a
  // Client reader unmasked ones.
  WsRole role;
  Bytes input;
  // The text without the prefix "websocket frame is invalid: ", which the test adds.
  std::string fault;
};
// Some rows break several rules at once to fix which is reported first: reserved bits come before
// masking, and masking before the opcode. The close frame that declares 126 bytes sends none, so
// it must be refused from its header alone, or the fault would be an unexpected end. The bytes ED
// A0 80 spell the surrogate U+D800, which UTF-8 does not allow.
std::vector<MalformedCase> malformed_cases() {
  // One byte more than the limit of 1048576.
  const Bytes big(1048577, 'a');
  return {
      {"5.2 RSV1 without extension", WsRole::Server, frame(FIN | 0x40 | TEXT, bytes("x"), true),
       "reserved RSV bits are set"},
      {"5.2 RSV2, before masking", WsRole::Server, frame(FIN | 0x20 | 3, bytes("x"), false),
       "reserved RSV bits are set"},
      {"5.2 RSV3", WsRole::Client, frame(0x10 | CONT, {}, true), "reserved RSV bits are set"},
      {"5.1 client frames are masked", WsRole::Server, frame(FIN | TEXT, bytes("x"), false),
       "client-to-server frame is not masked"},
      {"5.1 masking before opcode", WsRole::Server, frame(FIN | 3, {}, false),
       "client-to-server frame is not masked"},
      {"5.1 server frames are not masked", WsRole::Client, frame(FIN | TEXT, bytes("x"), true),
       "server-to-client frame is masked"},
      {"5.2 minimal 16-bit length", WsRole::Client, frame(FIN | BINARY, Bytes(125), false, 16),
       "non-minimal 16-bit length encoding"},
      {"5.2 minimal 64-bit length", WsRole::Client, frame(FIN | BINARY, Bytes(65535), false, 64),
       "non-minimal 64-bit length encoding"},
      {"5.5 control frames not fragmented", WsRole::Client, frame(PING, bytes("p"), false),
       "control frames must not be fragmented"},
      {"5.5 control payload <= 125", WsRole::Client, frame(FIN | PING, Bytes(126), false),
       "control frame payload exceeds 125 octets"},
      {"5.5 control length in 16-bit form", WsRole::Server, frame(FIN | CLOSE, {}, true, 16, 126),
       "control frame payload exceeds 125 octets"},
      {"5.4 new data frame inside a fragment", WsRole::Client,
       concat({frame(TEXT, bytes("a")), frame(FIN | BINARY, bytes("b"))}),
       "data frame while a fragment is in progress"},
      {"5.4 continuation without a start", WsRole::Client, frame(FIN | CONT, bytes("a")),
       "continuation frame without an open fragment"},
      {"5.2 reserved data opcode", WsRole::Client, frame(FIN | 3, {}), "reserved opcode 0x3"},
      {"5.2 reserved control opcode", WsRole::Client, frame(FIN | 11, {}), "reserved opcode 0xb"},
      {"5.2 reserved opcode 15", WsRole::Client, frame(FIN | 15, {}), "reserved opcode 0xf"},
      {"data frame limit", WsRole::Client, frame(FIN | TEXT, big),
       "data frame of 1048577 bytes exceeds the 1048576-byte limit"},
      {"data frame limit on continuation", WsRole::Client,
       concat({frame(BINARY, bytes("a")), frame(FIN | CONT, big)}),
       "data frame of 1048577 bytes exceeds the 1048576-byte limit"},
      {"5.5.1 close payload of one byte", WsRole::Client, frame(FIN | CLOSE, Bytes{3}),
       "close payload must be empty or at least 2 octets"},
      {"5.5.1 close reason is UTF-8", WsRole::Client, frame(FIN | CLOSE, Bytes{3, 0xE8, 0xFF}),
       "close reason is not UTF-8"},
      {"5.6 text is UTF-8 once reassembled", WsRole::Client,
       concat({frame(TEXT, bytes("ok")), frame(FIN | CONT, Bytes{0xC3, 0x28})}),
       "text message is not UTF-8"},
      {"5.6 surrogate in text", WsRole::Client, frame(FIN | TEXT, Bytes{0xED, 0xA0, 0x80}),
       "text message is not UTF-8"},
  };
}

TEST(FrameReader, MalformedFramesTable) {
  for (const auto& c : malformed_cases()) {
    auto out = read_all(c.input, c.role);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(out.fault) << c.rule;
    EXPECT_EQ(*out.fault, "websocket frame is invalid: " + c.fault) << c.rule;
  }
}

// The accepted side of the limits in the malformed table: 126 is the smallest length for the
// 16-bit form, 65536 the smallest for the 64-bit form, 1048576 the largest data frame and 125 the
// largest control payload.
TEST(FrameReader, BoundaryLengthsPass) {
  struct Case {
    Bytes wire;
    std::size_t size;
  };
  const Case cases[] = {
      {frame(FIN | BINARY, Bytes(126), false, 16), 126},
      {frame(FIN | BINARY, Bytes(65536), false, 64), 65536},
      {frame(FIN | TEXT, Bytes(1048576, 'z')), 1048576},
      {frame(FIN | PING, Bytes(125)), 125},
  };
  for (const auto& c : cases) {
    auto out = read_all(c.wire, WsRole::Client);
    ASSERT_FALSE(out.fault) << *out.fault;
    ASSERT_EQ(out.messages.size(), 1u);
    // Any other kind of message counts as 0, which no row expects, so it fails the comparison
    // below.
    std::size_t got = std::visit([](const auto& m) -> std::size_t {
      using T = std::decay_t<decltype(m)>;
      if constexpr (std::is_same_v<T, WsText>) return m.text.size();
      else if constexpr (std::is_same_v<T, WsBinary>) return m.bytes.size();
      else if constexpr (std::is_same_v<T, WsPing> || std::is_same_v<T, WsPong>) return m.payload.size();
      else return 0;
    }, out.messages[0]);
    EXPECT_EQ(got, c.size);
  }
}

struct EndCase {
  const char* what;
  Bytes input;
  // True only where the input stops between whole messages; all other rows must end in a fault.
  bool clean_end;
};
std::vector<EndCase> end_of_stream_cases() {
  // Two header bytes and "hi"; the payload row drops the last byte. The row between fragments ends
  // after a whole frame, yet its message is still open, so that is no clean end either.
  const Bytes text = frame(FIN | TEXT, bytes("hi"));
  return {
      {"nothing at all", {}, true},
      {"after a whole frame", text, true},
      {"after the first byte", Bytes{FIN | TEXT}, false},
      {"inside the extended length", Bytes{FIN | BINARY, 126, 0}, false},
      {"inside the masking key", Bytes{FIN | TEXT, 0x81, 1, 2}, false},
      {"inside the payload", Bytes(text.begin(), text.end() - 1), false},
      {"between fragments", frame(TEXT, bytes("a")), false},
  };
}
// Takes the role from the mask bit of the second byte, so that a row fails for its missing bytes
// and not for the masking rule. Inputs too short to have that byte are read as a Client.
WsRole role_for(const Bytes& input) { return input.size() > 1 && (input[1] & 0x80) ? WsRole::Server : WsRole::Client; }

TEST(FrameReader, EndOfStreamTable) {
  for (const auto& c : end_of_stream_cases()) {
    auto out = read_all(c.input, role_for(c.input));
    if (c.clean_end) {
      EXPECT_TRUE(out.ended) << c.what;
      EXPECT_FALSE(out.fault) << c.what;
    } else {
      ASSERT_TRUE(out.fault) << c.what;
      // A cut-off stream has a text of its own, without the prefix that malformed frames get.
      EXPECT_EQ(*out.fault, "unexpected end of input") << c.what;
    }
  }
}

TEST(FrameReader, IoFailureIsIo) {
  WsReader<MemStream> reader(MemStream(frame(FIN | TEXT, bytes("hello"))), WsRole::Client);
  // The whole frame is 2 + 5 = 7 bytes, so a failure at 3 strikes before the message is complete.
  reader.stream().fail_after = 3;
  auto r = reader.read_message();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ChannelFault::Kind::Io);
  // Compares only the start, since the rest of the text comes from the underlying error.
  EXPECT_EQ(channel_fault_text(r.error()).rfind("io error: ", 0), 0u);
}

// Text "he" + Ping + continuation "llo" with a UTF-8 character split across fragments.
Bytes fragments_around_a_ping() {
  // The character C3 A9 is cut in two with the ping in between, so neither text fragment is valid
  // UTF-8 by itself. A reader that checked fragments one by one would refuse this valid message.
  // The binary frame at the end shows that reading goes on normally afterwards.
  return concat({frame(TEXT, bytes("h\xC3")), frame(FIN | PING, bytes("p")), frame(CONT, bytes("\xA9")),
                 frame(FIN | CONT, bytes("llo")), frame(FIN | BINARY, Bytes{1, 2})});
}

TEST(FrameReader, FragmentsJoinAroundControlFrames) {
  const Bytes input = fragments_around_a_ping();
  // The second pass limits the stream to one byte per read, so headers and payloads arrive in
  // pieces; the messages must be the same.
  for (std::size_t max_read : {SIZE_MAX, std::size_t{1}}) {
    WsReader<MemStream> reader(MemStream(input), WsRole::Client);
    reader.stream().max_read = max_read;
    auto a = reader.read_message();
    ASSERT_TRUE(a && *a);
    // The ping comes out first although the text began before it: a control frame is handed over
    // at once and does not wait for the open message.
    EXPECT_EQ(**a, WsMessage{WsPing{bytes("p")}});
    // Delivering the ping must not close or drop the fragments collected so far.
    EXPECT_TRUE(reader.fragment_open());
    auto b = reader.read_message();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, WsMessage{WsText{"h\xC3\xA9llo"}});
    auto c = reader.read_message();
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(**c, (WsMessage{WsBinary{Bytes{1, 2}}}));
    auto end = reader.read_message();
    ASSERT_TRUE(end);
    // No fault, but no message either: the clean end of the stream.
    EXPECT_FALSE(*end);
  }
}

TEST(FrameReader, MaskedPayloadIsUnmaskedAndNothingBeyondTheFrameIsRead) {
  Bytes input = concat({frame(FIN | TEXT, bytes("masked text"), true), Bytes{0xEE, 0xEE}});
  WsReader<MemStream> reader(MemStream(input), WsRole::Server);
  auto r = reader.read_message();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, WsMessage{WsText{"masked text"}});
  // The frame takes 2 + 4 + 11 = 17 of the 19 bytes. The two bytes behind it must stay in the
  // stream for whoever reads next.
  EXPECT_EQ(reader.stream().pos, input.size() - 2);
}

TEST(FrameReader, ReassembledMessageIsBoundedByTheFrameLimit) {
  // A whole message is at most what one frame may carry, so that it can be written on as one.
  struct Case {
    const char* name;
    // Payload sizes, one per fragment, in order.
    std::vector<std::size_t> fragments;
    std::optional<std::string> fault;
  };
  const std::string over = "websocket frame is invalid: fragmented message of 1048577 bytes exceeds the 1048576-byte limit";
  // 600000 + 448576 is exactly 1048576 and passes; one more byte fails. Each fragment is within
  // the limit for a single frame, so only the running total can cause the fault.
  const Case cases[] = {
      {"two fragments reach the bound", {600000, 448576}, std::nullopt},
      {"a full frame and an empty last one", {MAX_DATA_FRAME_LEN, 0}, std::nullopt},
      {"one byte past it in the last fragment", {600000, 448577}, over},
      {"one byte past it in a middle fragment", {600000, 448577, 0}, over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input;
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      const bool last = i + 1 == c.fragments.size();
      // Only the first fragment carries the BINARY opcode and only the last one FIN; the ones
      // between have neither.
      auto f = frame((last ? FIN : 0) | (i == 0 ? BINARY : CONT), Bytes(c.fragments[i], 'b'));
      input.insert(input.end(), f.begin(), f.end());
    }
    auto out = read_all(input, WsRole::Client);
    // Compares the optionals themselves, so a fault where none is expected fails here too.
    EXPECT_EQ(out.fault, c.fault);
    if (!c.fault) {
      ASSERT_EQ(out.messages.size(), 1u);
      EXPECT_EQ(std::get<WsBinary>(out.messages[0]).bytes.size(), MAX_MESSAGE_LEN);
    }
  }
}

TEST(FrameReader, FragmentsDrawOnASharedRoomAndGiveItBack) {
  // Readers that share 1000 bytes for the fragments of their unfinished messages.
  FragmentRoom room(1000);
  const std::string no_room =
      "websocket frame is invalid: fragments held for unfinished messages exceed the shared 1000-byte limit";
  // Readers are held by pointer so that the test can destroy them one at a time and watch the
  // room. They refer to `room`, which is declared before them and therefore outlives them.
  auto reader = [&](Bytes input) {
    auto r = std::make_unique<WsReader<MemStream>>(MemStream(std::move(input)), WsRole::Client);
    r->share_fragment_room(room);
    return r;
  };

  // Fragments draw until their message is handed out; a message in one frame draws nothing,
  // whatever its size.
  auto a = reader(concat({frame(TEXT, Bytes(600, 'a')), frame(CONT, Bytes(100, 'a')), frame(FIN | CONT, Bytes(50, 'a')),
                          frame(FIN | BINARY, Bytes(5000, 'w'))}));
  auto text = a->read_message();
  ASSERT_TRUE(text && *text);
  // 600 + 100 + 50 bytes, all held at once before the last fragment completed the message.
  EXPECT_EQ(std::get<WsText>(**text).text.size(), 750u);
  EXPECT_EQ(room.held(), 0u);
  auto whole = a->read_message();
  ASSERT_TRUE(whole && *whole);
  // Five times the size of the room, yet accepted, because a message in a single frame is never
  // held as a fragment.
  EXPECT_EQ(std::get<WsBinary>(**whole).bytes.size(), 5000u);

  // A first fragment larger than the room.
  auto r = reader(frame(BINARY, Bytes(1001, 'x')))->read_message();
  ASSERT_FALSE(r);
  EXPECT_EQ(channel_fault_text(r.error()), no_room);
  // The refused 1001 bytes were not counted, and the temporary reader is gone by now as well.
  EXPECT_EQ(room.held(), 0u);

  // Fragments of two readers together: each keeps what it drew until it is gone.
  auto b = reader(concat({frame(BINARY, Bytes(600, 'b')), frame(CONT, Bytes(500, 'b'))}));
  // Created before `b` reads, but nothing is drawn until read_message runs.
  auto c = reader(concat({frame(BINARY, Bytes(300, 'c')), frame(FIN | CONT, Bytes(200, 'c'))}));
  auto rb = b->read_message();
  ASSERT_FALSE(rb);
  EXPECT_EQ(channel_fault_text(rb.error()), no_room);
  // b's first 600 bytes stay counted; the 500 that would have made 1100 were refused and left no
  // trace.
  EXPECT_EQ(room.held(), 600u);
  auto rc = c->read_message();
  ASSERT_FALSE(rc);
  EXPECT_EQ(channel_fault_text(rc.error()), no_room);
  // c adds its 300 to b's 600. Its next 200 would make 1100, so c fails because of what b still
  // holds, although 500 bytes alone would fit.
  EXPECT_EQ(room.held(), 900u);
  // After such a fault it is the reader's destruction that returns its share.
  b.reset();
  c.reset();
  EXPECT_EQ(room.held(), 0u);

  // A stream that ends with its message open gives the room back at once.
  auto d = reader(frame(BINARY, Bytes(700, 'd')));
  auto rd = d->read_message();
  ASSERT_FALSE(rd);
  // `d` still exists here, so the 700 bytes were returned by the end of the stream and not by the
  // destructor.
  EXPECT_EQ(room.held(), 0u);
}

TEST(FrameReader, ReusedStorageHoldsOnlyTheNewPayload) {
  const Bytes input = concat({frame(FIN | BINARY, bytes("short")), frame(FIN | BINARY, Bytes(300, 7)),
                              frame(TEXT, bytes("ab")), frame(FIN | CONT, bytes("cd"))});
  WsReader<MemStream> reader(MemStream(input), WsRole::Client);
  // The storage is longer than the first payload and filled with 0xAA, so a byte left over from it
  // would show up in the message.
  reader.reuse(Bytes(100, 0xAA));
  auto shorter = reader.read_message();
  ASSERT_TRUE(shorter && *shorter);
  EXPECT_EQ(**shorter, WsMessage{WsBinary{bytes("short")}});
  // Passes the message's own vector back, now too small for the 300 bytes that follow. The
  // comparison above has to come first, since the move empties the message.
  reader.reuse(std::move(std::get<WsBinary>(**shorter).bytes));
  auto longer = reader.read_message();
  ASSERT_TRUE(longer && *longer);
  EXPECT_EQ(**longer, WsMessage{WsBinary{Bytes(300, 7)}});
  // Now the storage is larger than needed, and the message comes in two fragments: it must hold
  // "abcd" and none of the old sevens.
  reader.reuse(std::move(std::get<WsBinary>(**longer).bytes));
  auto fragmented = reader.read_message();
  ASSERT_TRUE(fragmented && *fragmented);
  EXPECT_EQ(**fragmented, WsMessage{WsText{"abcd"}});
}

TEST(ClosePayload, Table) {
  struct Case {
    Bytes payload;
    // Empty both for a close without a status and for a refused payload; `ok` tells the two apart.
    std::optional<WsCloseReason> status;
    bool ok;
  };
  // The status is two bytes, high byte first: 03 E8 is 1000. The values 0 and 65535 show that
  // parsing accepts any code. A single byte cannot hold a status, and C0 80 is an overlong form
  // that UTF-8 forbids.
  const Case cases[] = {
      {{}, std::nullopt, true},
      {{0x03, 0xE8, 'b', 'y', 'e'}, WsCloseReason{1000, "bye"}, true},
      {{0x00, 0x00}, WsCloseReason{0, ""}, true},
      {{0xFF, 0xFF}, WsCloseReason{65535, ""}, true},
      {{0x03}, std::nullopt, false},
      {{0x03, 0xE8, 0xC0, 0x80}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = parse_close_payload(c.payload);
    ASSERT_EQ(r.ok(), c.ok);
    // The value may be looked at only when parsing succeeded.
    if (c.ok) {
      EXPECT_EQ(r->status, c.status);
    }
  }
}

TEST(FrameWriter, LengthFormsAndMasking) {
  struct Case {
    std::size_t len;
    std::size_t header_size;  // without key
    // Expected low seven bits of the second byte: the length itself up to 125, then the markers
    // 126 and 127.
    std::uint8_t len7;
  };
  // Both sides of each switch in form. The header is 2 bytes, plus 2 for a 16-bit or 8 for a
  // 64-bit length.
  const Case cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (const auto& c : cases) {
    Bytes payload(c.len, 0x5A);
    for (WsRole role : {WsRole::Client, WsRole::Server}) {
      WsWriter<MemStream> writer(MemStream(), role);
      ASSERT_TRUE(writer.write_binary(payload));
      const Bytes& out = writer.stream().out;
      std::size_t key = role == WsRole::Client ? 4 : 0;
      // For 126 bytes from a Client this is 4 + 4 + 126 = 134.
      ASSERT_EQ(out.size(), c.header_size + key + c.len);
      EXPECT_EQ(out[0], FIN | BINARY);
      EXPECT_EQ(out[1] & 0x7F, c.len7);
      EXPECT_EQ((out[1] & 0x80) != 0, role == WsRole::Client);
      // Read back through the opposite role: the payload survives the mask.
      WsReader<MemStream> reader(MemStream(out), role == WsRole::Client ? WsRole::Server : WsRole::Client);
      auto r = reader.read_message();
      ASSERT_TRUE(r && *r) << (r ? "" : channel_fault_text(r.error()));
      EXPECT_EQ(std::get<WsBinary>(**r).bytes, payload);
    }
    EXPECT_EQ(payload, Bytes(c.len, 0x5A));  // the caller's bytes are untouched
  }
}

TEST(FrameWriter, FreshKeyEveryFrame) {
  WsWriter<MemStream> writer(MemStream(), WsRole::Client);
  ASSERT_TRUE(writer.write_text("same"));
  ASSERT_TRUE(writer.write_text("same"));
  const Bytes& out = writer.stream().out;
  // Each frame has 2 header bytes, 4 key bytes and 4 payload bytes, so the second starts at 10.
  ASSERT_EQ(out.size(), 2u * (2 + 4 + 4));
  // The two keys sit at bytes 2 to 5 and 12 to 15.
  EXPECT_NE(Bytes(out.begin() + 2, out.begin() + 6), Bytes(out.begin() + 12, out.begin() + 16));
}

TEST(FrameWriter, KeysNeverRepeatAcrossRefillsOrAMove) {
  // Keys come from a pool drawn in batches: crossing a refill and moving the source must
  // still give every frame a key of its own.
  std::set<std::uint32_t> seen;
  // A failed ASSERT leaves only this lambda, not the test, and needs it to return void.
  auto draw = [&](ws_detail::MaskKeySource& src, int n) {
    for (int i = 0; i < n; ++i) {
      std::uint8_t key[4];
      ASSERT_TRUE(src.next(key));
      std::uint32_t word = 0;
      // The four bytes are copied into an integer only to compare them; byte order does not matter
      // for that.
      std::memcpy(&word, key, sizeof word);
      EXPECT_TRUE(seen.insert(word).second) << "repeated key after " << seen.size() << " keys";
    }
  };
  ws_detail::MaskKeySource a;
  draw(a, 10);
  ws_detail::MaskKeySource b(std::move(a));
  // Carries on with the source that `a` handed over, so none of the 10 keys already drawn may come
  // again.
  draw(b, 100);
  // The moved-from source must still work, and must not deal out keys that went to `b`; `seen`
  // covers all 210 draws.
  draw(a, 100);
}

TEST(FrameWriter, WriteFailuresAreIo) {
  struct Case {
    const char* what;
    std::optional<std::size_t> stall_at;
    std::optional<std::error_code> error;
    // Both the system's error text and the writer's own end up as Io faults. The system text is
    // computed in the row, since it differs between platforms.
    std::string fault;
  };
  // A stalled stream reports no error but takes no bytes; the writer has to give up with a fault,
  // as trying again would never end.
  const Case cases[] = {
      {"the stream fails", std::nullopt, asio::error::broken_pipe,
       "io error: " + std::error_code(asio::error::broken_pipe).message()},
      {"the stream stops taking bytes inside the payload", 5, std::nullopt, "io error: the stream accepted no bytes"},
      {"the stream takes nothing at all", 0, std::nullopt, "io error: the stream accepted no bytes"},
  };
  for (const auto& c : cases) {
    for (WsRole role : {WsRole::Client, WsRole::Server}) {
      WsWriter<MemStream> writer(MemStream(), role);
      writer.stream().write_stall_at = c.stall_at;
      writer.stream().write_error = c.error;
      auto r = writer.write_text("hello world");
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(channel_fault_text(r.error()), c.fault) << c.what;
    }
  }
}

TEST(FrameWriter, ControlFrames) {
  WsWriter<MemStream> writer(MemStream(), WsRole::Server);
  auto too_long = writer.write_pong(Bytes(126));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(channel_fault_text(too_long.error()), "websocket frame is invalid: control frame payload exceeds 125 octets");
  // The length is checked before anything is sent, so a refused frame leaves no partial header to
  // upset the peer.
  EXPECT_TRUE(writer.stream().out.empty());
  ASSERT_TRUE(writer.write_close(WsCloseReason{1000, "bye"}));
  ASSERT_TRUE(writer.write_close(std::nullopt));
  ASSERT_TRUE(writer.write_pong(bytes("p")));
  // The first length is 5: two bytes of status (03 E8 for 1000) and three of reason. A close
  // without a status has an empty payload.
  EXPECT_EQ(writer.stream().out, concat({Bytes{FIN | CLOSE, 5, 0x03, 0xE8, 'b', 'y', 'e'}, Bytes{FIN | CLOSE, 0},
                                         Bytes{FIN | PONG, 1, 'p'}}));
  WsReader<MemStream> reader(MemStream(writer.stream().out), WsRole::Client);
  // Read without checks on each result, because the bytes were compared just above.
  EXPECT_EQ(**reader.read_message(), (WsMessage{WsClose{WsCloseReason{1000, "bye"}}}));
  EXPECT_EQ(**reader.read_message(), WsMessage{WsClose{}});
  EXPECT_EQ(**reader.read_message(), WsMessage{WsPong{bytes("p")}});
}

TEST(ApplyMask, IsItsOwnInverseAtEveryAlignment) {
  const std::uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  // Lengths from 0 to 39 include every remainder that a loop working on several bytes at a time
  // can leave at the end.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    Bytes copy = data;
    apply_mask(data, key);
    // Compared with the plain definition, byte by byte; checking the inverse alone would also pass
    // a mask that did nothing.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(data[i], copy[i] ^ key[i % 4]);
    apply_mask(data, key);
    EXPECT_EQ(data, copy);
  }
}

#if defined(ASIO_HAS_CO_AWAIT)
// Two connected sockets of this process: a Unix socket pair, or on Windows (which has no socket
// pairs) a loopback TCP connection.
#ifdef _WIN32
using PairSocket = asio::ip::tcp::socket;
void connect_pair(asio::io_context& io, PairSocket& a, PairSocket& b) {
  // Port 0 lets the system pick a free port, which local_endpoint() then reports. The acceptor is
  // already listening, so connect can finish before accept is called on the same thread.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
}
#else
using PairSocket = asio::local::stream_protocol::socket;
void connect_pair(asio::io_context&, PairSocket& a, PairSocket& b) { asio::local::connect_pair(a, b); }
#endif

TEST(AsyncCodec, ReadsAndWritesOverALocalSocketPair) {
  asio::io_context io;
  PairSocket a(io), b(io);
  connect_pair(io, a, b);
  // The writer and reader hold references to the sockets, so the test can still shut down `a`
  // itself.
  WsWriter<PairSocket&> writer(a, WsRole::Client);
  WsReader<PairSocket&> reader(b, WsRole::Server);
  std::vector<WsMessage> got;
  // Both coroutines refer to locals of the test, which is sound because io.run() returns only when
  // they have finished.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Named values only: GCC 12 destroys class-type temporaries of a co_await expression twice.
    const Bytes big(70000, 3);
    const Bytes ping = bytes("pi");
    const std::optional<WsCloseReason> close = WsCloseReason{1001, "away"};
    EXPECT_TRUE(co_await writer.async_write_text("one"));
    EXPECT_TRUE(co_await writer.async_write_binary(big));
    EXPECT_TRUE(co_await writer.async_write_ping(ping));
    EXPECT_TRUE(co_await writer.async_write_close(close));
    // Tells the reader that no more comes; without it the reader would wait and io.run() would not
    // return.
    a.shutdown(asio::socket_base::shutdown_send);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (true) {
      auto r = co_await reader.async_read_message();
      // Stops on a fault as well as on the end; a fault then shows up as a missing message in the
      // size check below.
      if (!r || !*r) co_return;
      got.push_back(std::move(**r));
    }
  }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], WsMessage{WsText{"one"}});
  EXPECT_EQ(std::get<WsBinary>(got[1]).bytes.size(), 70000u);
  EXPECT_EQ(got[2], WsMessage{WsPing{bytes("pi")}});
  EXPECT_EQ(got[3], (WsMessage{WsClose{WsCloseReason{1001, "away"}}}));
}

// The asynchronous reader over a socket, which looks at each header before it takes the frame:
// fed whole or a byte at a time (headers that have not all arrived are read the exact way), it
// must come to what the synchronous reader comes to, and leave what follows the frames unread.
Outcome read_all_async(const Bytes& input, WsRole role, std::size_t piece, Bytes* left = nullptr) {
  // `piece` is the number of bytes per write and must not be 0. With `left`, reading stops after
  // one message and everything still in the socket is collected there.
  asio::io_context io;
  PairSocket a(io), b(io);
  connect_pair(io, a, b);
  Outcome out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::error_code ec;
    // Also stops on a write error, which is expected when the reader found a fault and closed its
    // end early.
    for (std::size_t at = 0; at < input.size() && !ec; at += piece) {
      co_await asio::async_write(a, asio::buffer(input.data() + at, std::min(piece, input.size() - at)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      co_await asio::post(io, asio::use_awaitable);  // the reader looks before the next piece comes
    }
    a.shutdown(asio::socket_base::shutdown_send, ec);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    WsReader<PairSocket&> reader(b, role);
    while (true) {
      auto r = co_await reader.async_read_message();
      if (!r) {
        out.fault = channel_fault_text(r.error());
        break;
      }
      if (!*r) {
        out.ended = true;
        break;
      }
      out.messages.push_back(std::move(**r));
      if (left) break;
    }
    std::uint8_t rest[64];
    std::error_code ec;
    // Skipped after a fault or an end. Otherwise it reads the raw socket, past the reader, until
    // the writer's shutdown shows up as an error.
    while (left && !out.fault && !out.ended) {
      std::size_t n = co_await b.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      left->insert(left->end(), rest, rest + n);
    }
    b.close(ec);  // a writer still writing fails instead of waiting for a reader that left
  }, asio::detached);
  io.run();
  return out;
}

TEST(AsyncCodec, InPlaceWritesCarryThePayloadWhole) {
  // Sizes around the copied lead, where the mask's phase moves from the copy to the bytes in place.
  const std::size_t lead = ws_detail::kLeadLen;
  // The longest header is 14 bytes (2, then 8 of length and 4 of key), or 10 without a key, hence
  // the sizes just below the lead. The others cover an empty payload and all three length forms.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{125}, lead - 15, lead - 14, lead - 13,
                           lead - 10, std::size_t{65536}, std::size_t{70001}}) {
    for (WsRole role : {WsRole::Client, WsRole::Server}) {
      SCOPED_TRACE(std::to_string(size) + (role == WsRole::Client ? " masked" : " unmasked"));
      Bytes payload(size);
      // The pattern repeats only every 256 bytes, so a payload shifted by a few bytes or masked
      // out of step does not match.
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
      // Copied before writing, because the in-place calls get a mutable view and may leave the
      // payload masked.
      const Bytes expected = payload;
      std::string text(size, 'x');
      asio::io_context io;
      PairSocket a(io), b(io);
      connect_pair(io, a, b);
      WsWriter<PairSocket&> writer(a, role);
      WsReader<PairSocket&> reader(b, role == WsRole::Client ? WsRole::Server : WsRole::Client);
      std::vector<WsMessage> got;
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::span<std::uint8_t> bytes = payload;
        // Views the string's own storage, so `text` must not change or go away before the write is
        // done. The later check builds a fresh string for the same reason as `expected`.
        std::span<std::uint8_t> text_bytes(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
        EXPECT_TRUE(co_await writer.async_write_binary_in_place(bytes));
        EXPECT_TRUE(co_await writer.async_write_text_in_place(text_bytes));
        a.shutdown(asio::socket_base::shutdown_send);
      }, asio::detached);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (true) {
          auto r = co_await reader.async_read_message();
          // Reports the fault here, where its text is known; the size check would only show that a
          // message is missing.
          EXPECT_TRUE(r) << (r ? "" : channel_fault_text(r.error()));
          if (!r || !*r) co_return;
          got.push_back(std::move(**r));
        }
      }, asio::detached);
      io.run();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], WsMessage{WsBinary{expected}});
      EXPECT_EQ(got[1], WsMessage{WsText{std::string(size, 'x')}});
    }
  }
}

TEST(AsyncCodec, LookingAtHeadersComesToWhatExactReadsComeTo) {
  struct Input {
    std::string what;
    WsRole role;
    Bytes wire;
  };
  // Gathers the tables of the synchronous tests, the split text and two streams that use all
  // length forms with a ping inside an open message.
  std::vector<Input> inputs;
  for (const auto& c : malformed_cases()) inputs.push_back({c.rule, c.role, c.input});
  for (const auto& c : end_of_stream_cases()) inputs.push_back({c.what, role_for(c.input), c.input});
  inputs.push_back({"fragments around a ping", WsRole::Client, fragments_around_a_ping()});
  for (bool masked : {false, true}) {
    inputs.push_back({masked ? "every length form, masked" : "every length form",
                      masked ? WsRole::Server : WsRole::Client,
                      concat({frame(FIN | BINARY, Bytes(125, 1), masked), frame(TEXT, bytes("a"), masked),
                              frame(FIN | PING, {}, masked), frame(FIN | CONT, Bytes(126, 'b'), masked),
                              frame(FIN | BINARY, Bytes(65536, 3), masked), frame(FIN | CLOSE, Bytes{3, 0xE8}, masked)})});
  }
  for (const auto& in : inputs) {
    // The synchronous reader sets the expectation, so this test shows only that the two agree; the
    // tables above say what is right.
    const Outcome expected = read_all(in.wire, in.role);
    // A piece larger than the input sends it in one write. For the empty input both values are 1,
    // so it runs twice the same way.
    for (std::size_t piece : {in.wire.size() + 1, std::size_t{1}}) {
      // Leaves out the inputs of over a megabyte, which would need a write for each byte. The
      // streams with every length form stay below 70000 and are run.
      if (piece == 1 && in.wire.size() > 70000) continue;
      SCOPED_TRACE(in.what + (piece == 1 ? ", a byte at a time" : ", whole"));
      const Outcome got = read_all_async(in.wire, in.role, piece);
      EXPECT_EQ(got.fault, expected.fault);
      EXPECT_EQ(got.ended, expected.ended);
      EXPECT_EQ(got.messages, expected.messages);
    }
  }
  // 64 is more than the 19 bytes of input, so the trailing bytes arrive together with the frame
  // and the reader could take too much.
  for (std::size_t piece : {std::size_t{64}, std::size_t{1}}) {
    Bytes left;
    const Outcome one = read_all_async(concat({frame(FIN | TEXT, bytes("masked text"), true), Bytes{0xEE, 0xEE}}),
                                       WsRole::Server, piece, &left);
    ASSERT_EQ(one.messages.size(), 1u);
    EXPECT_EQ(one.messages[0], WsMessage{WsText{"masked text"}});
    EXPECT_EQ(left, (Bytes{0xEE, 0xEE})) << "nothing past the frame is taken";
  }
}
#endif

}  // namespace
}  // namespace qv::channel
