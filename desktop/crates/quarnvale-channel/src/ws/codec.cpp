/*
 * Turns WebSocket frames into messages and outgoing payloads into frame headers, with the stream
 * reads and writes left to the reader and writer templates. An incoming frame passes through
 * decode_head, decode_length, check_frame, FragmentDraw::draw, payload_target and finish_frame in
 * that order, and later steps rely on the checks of earlier ones. The reader's optional Partial is
 * the state they share: it is set exactly while a data message is open. For output, make_header
 * picks the length form and, for a client, takes a fresh key that copy_masked then applies to the
 * payload.
 */
#include "ws/codec.hpp"

#include <cstdlib>
#include <cstring>

#include <asio/ssl/error.hpp>

#include "crypto.hpp"
#include "text.hpp"

namespace qv::channel {

namespace {
// Sixteen bytes as one value: one vector register where the target has them (SSE2 on x86-64,
// NEON on ARM), two plain words where it has none.
using Block = std::uint64_t __attribute__((vector_size(16)));

// Copying through memory keeps the key bytes in wire order on either endianness, so XORing whole
// words gives the same result as XORing byte by byte.
std::uint64_t key_word(const std::uint8_t (&key)[4]) {
  // The key pattern repeats every four bytes, so a doubled key lines up with 8-byte words.
  std::uint8_t key8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::uint64_t k;
  std::memcpy(&k, key8, 8);
  return k;
}
}  // namespace

// Masking touches every payload byte of every frame written or read as a client, so it works
// four 16-byte blocks at a time (four independent loads and stores keep the core busy where a
// single block a turn would wait on each); memcpy keeps the loads and stores free of alignment
// assumptions and lets `dst` and `src` be the same buffer.
void copy_masked(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, const std::uint8_t (&key)[4]) {
  const std::uint64_t k = key_word(key);
  const Block kb = {k, k};
  const std::uint8_t* in = src.data();
  std::uint8_t* out = dst.data();
  const std::size_t n = src.size();
  std::size_t i = 0;
  // For 100 bytes this loop runs once (64), the next one twice (up to 96), and the byte loop does
  // the last 4.
  for (; i + 4 * sizeof(Block) <= n; i += 4 * sizeof(Block)) {
    Block a, b, c, d;
    std::memcpy(&a, in + i, sizeof a);
    std::memcpy(&b, in + i + 16, sizeof b);
    std::memcpy(&c, in + i + 32, sizeof c);
    std::memcpy(&d, in + i + 48, sizeof d);
    a ^= kb;
    b ^= kb;
    c ^= kb;
    d ^= kb;
    std::memcpy(out + i, &a, sizeof a);
    std::memcpy(out + i + 16, &b, sizeof b);
    std::memcpy(out + i + 32, &c, sizeof c);
    std::memcpy(out + i + 48, &d, sizeof d);
  }
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block v;
    std::memcpy(&v, in + i, sizeof v);
    v ^= kb;
    std::memcpy(out + i, &v, sizeof v);
  }
  // Both block loops stop at a multiple of 16, so i & 3 is still in step with the key here.
  for (; i < n; ++i) out[i] = in[i] ^ key[i & 3];
}

void apply_mask(std::span<std::uint8_t> data, const std::uint8_t (&key)[4]) {
  copy_masked(data, data, key);
}

// The first two bytes are the code, high byte first: 0x03 0xE8 gives 1000. A payload of exactly
// two bytes leaves an empty reason, which passes the UTF-8 check.
Result<WsClose> parse_close_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return WsClose{};
  if (payload.size() == 1) return ChannelFault::invalid_frame("close payload must be empty or at least 2 octets");
  auto reason = payload.subspan(2);
  if (!text::is_valid_utf8(reason)) return ChannelFault::invalid_frame("close reason is not UTF-8");
  auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  return WsClose{WsCloseReason{code, std::string(reason.begin(), reason.end())}};
}

namespace ws_detail {

// For example, 0x81 0x85 read by a server gives fin, opcode 1, masked and len7 5. Opcodes are not
// judged here but in check_frame, which knows whether a message is open.
Result<Head> decode_head(std::uint8_t b0, std::uint8_t b1, WsRole role) {
  if (b0 & 0x70) return ChannelFault::invalid_frame("reserved RSV bits are set");
  Head head;
  head.fin = (b0 & 0x80) != 0;
  head.opcode = b0 & 0x0F;
  head.masked = (b1 & 0x80) != 0;
  head.len7 = b1 & 0x7F;
  if (role == WsRole::Server && !head.masked) return ChannelFault::invalid_frame("client-to-server frame is not masked");
  if (role == WsRole::Client && head.masked) return ChannelFault::invalid_frame("server-to-client frame is masked");
  return head;
}

std::size_t extended_length_size(const Head& head) { return head.len7 == 126 ? 2 : head.len7 == 127 ? 8 : 0; }

// `ext` must hold exactly extended_length_size(head) bytes, high byte first. With len7 126, the
// bytes 0x01 0x00 give 256, while 0x00 0x7D gives 125 and is refused because the short form could
// carry it.
Result<std::uint64_t> decode_length(const Head& head, std::span<const std::uint8_t> ext) {
  if (head.len7 <= 125) return std::uint64_t{head.len7};
  std::uint64_t len = 0;
  for (std::uint8_t b : ext) len = (len << 8) | b;
  if (head.len7 == 126 && len < 126) return ChannelFault::invalid_frame("non-minimal 16-bit length encoding");
  if (head.len7 == 127 && len < 65536) return ChannelFault::invalid_frame("non-minimal 64-bit length encoding");
  return len;
}

bool is_control(std::uint8_t opcode) { return opcode >= 8 && opcode <= 10; }

}  // namespace ws_detail

bool FragmentRoom::take(std::size_t n) {
  // Relaxed order is enough because only the count itself is shared; no other data is published
  // through it. A failed exchange reloads `held`, so the limit is tested again against the current
  // value.
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Comparing `n` with what is left, rather than adding it to `held`, cannot overflow. With a
    // limit of 100 and 90 held, 20 is refused and 10 still fits.
    if (n > limit_ - std::min(held, limit_)) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

namespace ws_detail {

namespace {
ChannelFault frame_too_long(std::uint64_t len) {
  return ChannelFault::invalid_frame("data frame of " + std::to_string(len) + " bytes exceeds the " +
                                     std::to_string(MAX_DATA_FRAME_LEN) + "-byte limit");
}
}  // namespace

// Must run after check_frame, which bounds `len`, and before payload_target, which opens `partial`
// and would make an unfragmented message look like a fragment.
Result<void> FragmentDraw::draw(const Head& head, std::uint64_t len, const std::optional<Partial>& partial) {
  if (!room_ || is_control(head.opcode) || (!partial && head.fin)) return {};
  const auto n = static_cast<std::size_t>(len);  // bounded by check_frame
  if (!room_->take(n)) {
    return ChannelFault::invalid_frame("fragments held for unfinished messages exceed the shared " +
                                       std::to_string(room_->limit()) + "-byte limit");
  }
  // Counted only after the room has granted the bytes, so that reset() gives back exactly what was
  // taken.
  drawn_ += n;
  return {};
}

Result<void> check_frame(const Head& head, std::uint64_t len, const std::optional<Partial>& partial) {
  switch (head.opcode) {
    case 8: case 9: case 10:
      if (!head.fin) return ChannelFault::invalid_frame("control frames must not be fragmented");
      // Any len7 above 125 announces an extended length, so the decoded length need not be looked
      // at.
      if (head.len7 > 125) return ChannelFault::invalid_frame("control frame payload exceeds 125 octets");
      return {};
    case 1: case 2:
      if (partial) return ChannelFault::invalid_frame("data frame while a fragment is in progress");
      if (len > MAX_DATA_FRAME_LEN) return frame_too_long(len);
      return {};
    case 0:
      if (!partial) return ChannelFault::invalid_frame("continuation frame without an open fragment");
      if (len > MAX_DATA_FRAME_LEN) return frame_too_long(len);
      // `len` is already bounded by the line above, so the sum cannot wrap. With 1000000 bytes
      // held, a fragment of 48576 just fits and one of 48577 is refused.
      if (partial->bytes.size() + len > MAX_MESSAGE_LEN) {
        return ChannelFault::invalid_frame("fragmented message of " + std::to_string(partial->bytes.size() + len) +
                                           " bytes exceeds the " + std::to_string(MAX_MESSAGE_LEN) + "-byte limit");
      }
      return {};
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      return ChannelFault::invalid_frame(std::string("reserved opcode 0x") + hex[head.opcode]);
    }
  }
}

// Relies on check_frame having passed: a continuation dereferences `partial` unchecked, and
// reserved opcodes would be taken for data. The returned span points into a vector, so that vector
// must not be resized before the payload has been read.
std::span<std::uint8_t> payload_target(const Head& head, std::size_t len, std::vector<std::uint8_t>& control,
                                       std::optional<Partial>& partial, std::vector<std::uint8_t>& spare) {
  if (is_control(head.opcode)) {
    control.resize(len);
    return control;
  }
  if (head.opcode != 0) {
    partial.emplace();
    partial->text = head.opcode == 1;
    // The read that follows overwrites every byte, so only growth beyond the spare's size
    // clears any; shrinking writes nothing.
    partial->bytes = std::move(spare);
    // A moved-from vector has an unspecified value; this leaves the spare definitely empty.
    spare = {};
    partial->bytes.resize(len);
    return partial->bytes;
  }
  std::size_t start = partial->bytes.size();
  partial->bytes.resize(start + len);
  return std::span(partial->bytes).subspan(start);
}

// Expects the payload complete and already unmasked. Control frames return before `partial` is
// touched, so a ping between two fragments leaves the open message as it was.
Result<std::optional<WsMessage>> finish_frame(const Head& head, std::vector<std::uint8_t>& control,
                                              std::optional<Partial>& partial) {
  switch (head.opcode) {
    case 8: {
      auto close = parse_close_payload(control);
      if (!close) return std::move(close).error();
      return std::optional<WsMessage>{std::move(close).value()};
    }
    case 9: return std::optional<WsMessage>{WsPing{std::move(control)}};
    case 10: return std::optional<WsMessage>{WsPong{std::move(control)}};
    default: break;
  }
  if (!head.fin) return std::optional<WsMessage>{};
  // The message is closed before its text is checked, so a UTF-8 failure also leaves no open
  // message and the reader gives its drawn room back. The check waits for the whole text because a
  // fragment may end in the middle of a character.
  Partial done = std::move(*partial);
  partial.reset();
  if (!done.text) return std::optional<WsMessage>{WsBinary{std::move(done.bytes)}};
  if (!text::is_valid_utf8(done.bytes)) return ChannelFault::invalid_frame("text message is not UTF-8");
  return std::optional<WsMessage>{WsText{std::string(done.bytes.begin(), done.bytes.end())}};
}

Result<std::optional<PeekedHeader>> peek_header(std::span<const std::uint8_t> bytes, WsRole role,
                                                const std::optional<Partial>& partial) {
  if (bytes.size() < 2) return std::optional<PeekedHeader>{};
  auto head = decode_head(bytes[0], bytes[1], role);
  if (!head) return std::move(head).error();
  const std::size_t ext = extended_length_size(*head);
  if (bytes.size() < 2 + ext) return std::optional<PeekedHeader>{};
  auto len = decode_length(*head, bytes.subspan(2, ext));
  if (!len) return std::move(len).error();
  if (auto r = check_frame(*head, *len, partial); !r) return std::move(r).error();
  PeekedHeader out;
  out.head = *head;
  out.len = *len;
  out.size = 2 + ext + (head->masked ? 4 : 0);
  // Tested only after the frame checks, so a bad frame fails even if its masking key has not
  // arrived. A masked frame of 300 bytes needs 2 + 2 + 4 = 8 header bytes.
  if (bytes.size() < out.size) return std::optional<PeekedHeader>{};
  if (head->masked) std::memcpy(out.key, bytes.data() + 2 + ext, 4);
  return std::optional<PeekedHeader>{out};
}

MaskKeySource::MaskKeySource(MaskKeySource&& other) noexcept : pool_(other.pool_), used_(other.used_) {
  // Marking the other pool as used up makes it refill before its next key, so the two sources
  // never hand out the same one.
  other.used_ = other.pool_.size();
}

MaskKeySource& MaskKeySource::operator=(MaskKeySource&& other) noexcept {
  pool_ = other.pool_;
  used_ = other.used_;
  other.used_ = other.pool_.size();
  return *this;
}

// A pool starts out marked as used, so the first call fills it. If the random source fails,
// `used_` stays at the end and the next call tries again instead of using old bytes.
bool MaskKeySource::next(std::uint8_t (&key)[4]) {
  if (used_ + 4 > pool_.size()) {
    if (!crypto::random_bytes(pool_)) return false;
    used_ = 0;
  }
  std::memcpy(key, pool_.data() + used_, 4);
  used_ += 4;
  return true;
}

// Picks the shortest length form, as decode_length demands: 125 fits the second byte, 300 becomes
// 126 then 0x01 0x2C, and 65536 takes the 8-byte form. With a client's key the longest header is
// 10 + 4 = 14 bytes, the size of the array.
Result<OutHeader> make_header(WsOpcode opcode, bool fin, std::size_t len, WsRole role, MaskKeySource& keys) {
  OutHeader h;
  h.bytes[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  std::uint8_t mask_bit = role == WsRole::Client ? 0x80 : 0;
  if (len <= 125) {
    h.bytes[1] = static_cast<std::uint8_t>(mask_bit | len);
    h.size = 2;
  } else if (len <= 65535) {
    h.bytes[1] = mask_bit | 126;
    h.bytes[2] = static_cast<std::uint8_t>(len >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(len);
    h.size = 4;
  } else {
    h.bytes[1] = mask_bit | 127;
    std::uint64_t v = len;
    // High byte first: for 65536 only i = 5 (a shift of 16) writes a 1, and the other seven bytes
    // are 0.
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    h.size = 10;
  }
  if (role == WsRole::Client) {
    // A masking key must never be predictable; without randomness nothing is sent.
    if (!keys.next(h.key)) return ChannelFault::io("secure random source failed");
    std::memcpy(h.bytes + h.size, h.key, 4);
    h.size += 4;
  }
  return h;
}

// A TLS peer that closes without a close notification ends the stream like a TCP peer does.
bool is_eof(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Only the message text is kept, so a caller that treats the end of the stream differently must
// ask is_eof first, as the reader does.
ChannelFault io_fault(const std::error_code& ec) { return ChannelFault::io(ec.message()); }

ChannelFault write_stalled() { return ChannelFault::io("the stream accepted no bytes"); }

}  // namespace ws_detail
}  // namespace qv::channel
