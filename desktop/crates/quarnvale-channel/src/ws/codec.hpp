// Include root: desktop/crates/quarnvale-channel/src (#include "ws/codec.hpp").
// WebSocket frame codec (RFC 6455) for either end of a connection, over any Asio stream
// (a TCP socket, a TLS stream, a local socket, or a reference to one).
//
// Reads are exact and unbuffered: the reader never takes a byte past the frame it reads.
// Reading yields whole messages (fragments joined); writing sends each message as one frame.
// Each reader and each writer serves one task at a time; two tasks writing to one connection
// must take turns per call, so that frames never interleave.
// The async_* members (Asio coroutines) exist where the compiler supports co_await
// (ASIO_HAS_CO_AWAIT); under GCC 12, pass only named values to them, not class-type temporaries.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fault.hpp"

namespace qv::channel {

enum class WsRole { Server, Client };

enum class WsOpcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

inline constexpr std::size_t MAX_DATA_FRAME_LEN = 1048576;
// Bound on a reassembled message; without it endless continuation frames would exhaust memory.
// Each message is written on as one frame, so the bound is the frame limit: whatever a reader
// hands out, a reader at the other end accepts.
inline constexpr std::size_t MAX_MESSAGE_LEN = MAX_DATA_FRAME_LEN;
inline constexpr std::size_t MAX_CONTROL_PAYLOAD_LEN = 125;

struct WsText {
  std::string text;  // valid UTF-8
  bool operator==(const WsText&) const = default;
};
struct WsBinary {
  std::vector<std::uint8_t> bytes;
  bool operator==(const WsBinary&) const = default;
};
struct WsPing {
  std::vector<std::uint8_t> payload;
  bool operator==(const WsPing&) const = default;
};
struct WsPong {
  std::vector<std::uint8_t> payload;
  bool operator==(const WsPong&) const = default;
};
struct WsCloseReason {
  std::uint16_t code = 0;
  std::string reason;  // valid UTF-8, possibly empty
  bool operator==(const WsCloseReason&) const = default;
};
struct WsClose {
  std::optional<WsCloseReason> status;  // absent for an empty Close payload
  bool operator==(const WsClose&) const = default;
};

using WsMessage = std::variant<WsText, WsBinary, WsPing, WsPong, WsClose>;

// Memory that many readers share for the fragments of their unfinished messages, so that many
// connections each holding a message open cannot together exhaust the process. A reader given
// one draws every fragment's bytes from it before reading them (a fragment that finds no room
// fails the read) and gives them back once the message is handed out or the reader is gone.
//
//   static FragmentRoom room(32 << 20);
//   reader.share_fragment_room(room);
class FragmentRoom {
 public:
  explicit FragmentRoom(std::size_t limit) : limit_(limit) {}
  FragmentRoom(const FragmentRoom&) = delete;
  FragmentRoom& operator=(const FragmentRoom&) = delete;

  // False, taking nothing, when `n` more bytes would pass the limit.
  bool take(std::size_t n);
  void give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// A message, or std::nullopt when the stream ended cleanly between messages.
using WsReadResult = Result<std::optional<WsMessage>>;

// XORs byte i with key[i % 4], in place; masking and unmasking are the same.
void apply_mask(std::span<std::uint8_t> data, const std::uint8_t (&key)[4]);

// dst[i] = src[i] ^ key[i % 4]; `dst` is as long as `src`.
void copy_masked(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, const std::uint8_t (&key)[4]);

Result<WsClose> parse_close_payload(std::span<const std::uint8_t> payload);

namespace ws_detail {

struct Head {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint8_t len7 = 0;
};

struct Partial {
  bool text = false;
  std::vector<std::uint8_t> bytes;
};

// Checks on the first two bytes: reserved bits, then masking by role.
Result<Head> decode_head(std::uint8_t b0, std::uint8_t b1, WsRole role);
// 0, 2 or 8 bytes of extended length follow.
std::size_t extended_length_size(const Head& head);
// The payload length, refusing non-minimal encodings.
Result<std::uint64_t> decode_length(const Head& head, std::span<const std::uint8_t> ext);
// Opcode rules against the reader's state, before anything is allocated.
Result<void> check_frame(const Head& head, std::uint64_t len, const std::optional<Partial>& partial);
bool is_control(std::uint8_t opcode);
// Where the payload is read to: `control` for a control frame; for a data frame the end of
// `partial`, opening the message if needed, in `spare`'s storage when it has some.
std::span<std::uint8_t> payload_target(const Head& head, std::size_t len, std::vector<std::uint8_t>& control,
                                       std::optional<Partial>& partial, std::vector<std::uint8_t>& spare);
// What one reader has drawn from its FragmentRoom; given back when it is reset or gone.
class FragmentDraw {
 public:
  FragmentDraw() = default;
  FragmentDraw(FragmentDraw&& other) noexcept
      : room_(std::exchange(other.room_, nullptr)), drawn_(std::exchange(other.drawn_, 0)) {}
  FragmentDraw& operator=(FragmentDraw&& other) noexcept {
    if (this != &other) {
      reset();
      room_ = std::exchange(other.room_, nullptr);
      drawn_ = std::exchange(other.drawn_, 0);
    }
    return *this;
  }
  ~FragmentDraw() { reset(); }

  void share(FragmentRoom& room) {
    reset();
    room_ = &room;
  }
  // Draws the payload of a data frame that goes into a fragmented message (one that is open,
  // or that this frame opens without finishing it); other frames draw nothing.
  Result<void> draw(const Head& head, std::uint64_t len, const std::optional<Partial>& partial);
  void reset() {
    if (room_ && drawn_ > 0) room_->give_back(drawn_);
    drawn_ = 0;
  }

 private:
  FragmentRoom* room_ = nullptr;
  std::size_t drawn_ = 0;
};

// Ends a frame: a message to hand out, or std::nullopt to read on.
Result<std::optional<WsMessage>> finish_frame(const Head& head, std::vector<std::uint8_t>& control_payload,
                                              std::optional<Partial>& partial);

// Header bytes of one outgoing frame (2 to 14), masking key included for the client role.
struct OutHeader {
  std::uint8_t bytes[14];
  std::size_t size = 0;
  std::uint8_t key[4] = {0, 0, 0, 0};
};
// Masking keys for one writer. A draw from the secure random source costs about as much as
// sending a few KiB, whatever its size, so keys are drawn 64 at a time; each is fresh output
// of the source and used for one frame only. Not copyable: two copies would repeat keys.
class MaskKeySource {
 public:
  MaskKeySource() = default;
  MaskKeySource(const MaskKeySource&) = delete;
  MaskKeySource& operator=(const MaskKeySource&) = delete;
  MaskKeySource(MaskKeySource&& other) noexcept;  // the moved-from source draws anew
  MaskKeySource& operator=(MaskKeySource&& other) noexcept;

  // False only when the random source fails.
  bool next(std::uint8_t (&key)[4]);

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t used_ = 256;
};

Result<OutHeader> make_header(WsOpcode opcode, bool fin, std::size_t len, WsRole role, MaskKeySource& keys);

ChannelFault io_fault(const std::error_code& ec);
bool is_eof(const std::error_code& ec);

// Completion condition of the codec's exact reads and whole writes. It asks for everything
// that is left in one call (Asio's own conditions cap a call at 64 KiB, which would cost
// every 64 KiB frame a second system call on each side), and it stops when a call moves no
// bytes without failing, so such a stream ends the transfer short instead of looping.
class WholeTransfer {
 public:
  explicit WholeTransfer(std::size_t size) : size_(size) {}
  std::size_t operator()(const std::error_code& ec, std::size_t done) {
    if (ec || done >= size_ || (started_ && done == last_)) return 0;
    started_ = true;
    last_ = done;
    return size_ - done;
  }

 private:
  std::size_t size_;
  std::size_t last_ = 0;
  bool started_ = false;
};

// A write that accepted no bytes: nothing more could be written.
ChannelFault write_stalled();

#if defined(ASIO_HAS_CO_AWAIT)
// Streams that can look at waiting input without taking it, as sockets do with message_peek.
template <typename S>
concept CanPeek = requires(S& s, asio::mutable_buffer b) {
  s.async_receive(b, asio::socket_base::message_peek, asio::use_awaitable);
};
#endif

// The longest header: 2 bytes, an 8-byte length and a masking key.
inline constexpr std::size_t kMaxHeaderLen = 14;
// What an in-place write copies of a frame: its header and the first payload bytes, together
// one TLS record's worth.
inline constexpr std::size_t kLeadLen = 16384;

// A whole frame header found at the start of looked-at input, its checks passed.
struct PeekedHeader {
  Head head;
  std::size_t size = 0;  // 2 to 14 bytes
  std::uint64_t len = 0;
  std::uint8_t key[4] = {0, 0, 0, 0};
};
// The checks of the exact way, in its order, on as much of the header as `bytes` holds: a
// failure, a whole header, or std::nullopt when the bytes end before the header does (and
// nothing they hold fails).
Result<std::optional<PeekedHeader>> peek_header(std::span<const std::uint8_t> bytes, WsRole role,
                                                const std::optional<Partial>& partial);

}  // namespace ws_detail

template <typename Stream>
class WsReader {
 public:
  WsReader(Stream stream, WsRole role) : stream_(std::forward<Stream>(stream)), role_(role) {}

  std::remove_reference_t<Stream>& stream() { return stream_; }
  WsRole role() const { return role_; }
  bool fragment_open() const { return partial_.has_value(); }

  // Fragments of this reader's unfinished messages are drawn from `room` from now on.
  void share_fragment_room(FragmentRoom& room) { draw_.share(room); }

  // Hands back the bytes of a message that was read, for the next data message to be read
  // into: a caller that passes messages on at a steady size then reads without allocating, and
  // without clearing the buffer first. Storage larger than one data frame is not kept.
  void reuse(std::vector<std::uint8_t>&& bytes) {
    if (bytes.capacity() > spare_.capacity() && bytes.capacity() <= MAX_DATA_FRAME_LEN) spare_ = std::move(bytes);
  }

  // Blocking read on a synchronous stream.
  WsReadResult read_message() {
    using namespace ws_detail;
    while (true) {
      std::uint8_t b[2];
      std::error_code ec;
      std::size_t n = stream_.read_some(asio::buffer(b, 1), ec);
      if (n == 0) {
        if (ec && !is_eof(ec)) return io_fault(ec);
        if (partial_) {
          partial_.reset();
          draw_.reset();
          return ChannelFault::unexpected_eof();
        }
        return std::optional<WsMessage>{};
      }
      if (auto r = exact(std::span(b + 1, 1)); !r) return std::move(r).error();
      auto head = decode_head(b[0], b[1], role_);
      if (!head) return std::move(head).error();
      std::uint8_t ext[8];
      std::span<std::uint8_t> ext_span(ext, extended_length_size(*head));
      if (auto r = exact(ext_span); !r) return std::move(r).error();
      auto len = decode_length(*head, ext_span);
      if (!len) return std::move(len).error();
      if (auto r = check_frame(*head, *len, partial_); !r) return std::move(r).error();
      if (auto r = draw_.draw(*head, *len, partial_); !r) return std::move(r).error();
      std::uint8_t key[4];
      std::vector<std::uint8_t> control;
      std::span<std::uint8_t> target = payload_target(*head, static_cast<std::size_t>(*len), control, partial_, spare_);
      // The key and the payload in one exact read: still nothing beyond the frame.
      if (auto r = exact(std::span(key, head->masked ? 4 : 0), target); !r) return std::move(r).error();
      if (head->masked) apply_mask(target, key);
      auto done = finish_frame(*head, control, partial_);
      if (!partial_) draw_.reset();
      if (!done) return std::move(done).error();
      if (*done) return std::move(done).value();
    }
  }

#if defined(ASIO_HAS_CO_AWAIT)
  // The same on an asynchronous stream, as an Asio coroutine. A stream that can look at its
  // input without taking it (a socket, or a TLS stream that offers it) has the frame's header
  // looked at first, and the header and payload are then taken in one read of exactly their
  // size: two system calls a frame instead of four, and still nothing past the frame is taken.
  // A header that has not all arrived yet is read the exact way, part by part.
  asio::awaitable<WsReadResult> async_read_message() {
    using namespace ws_detail;
    while (true) {
      std::uint8_t b[kMaxHeaderLen];
      std::error_code ec;
      std::size_t n = 0;
      if constexpr (CanPeek<std::remove_reference_t<Stream>>) {
        n = co_await stream_.async_receive(asio::buffer(b, sizeof b), asio::socket_base::message_peek,
                                           asio::redirect_error(asio::use_awaitable, ec));
      } else {
        n = co_await stream_.async_read_some(asio::buffer(b, 1), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (n == 0) {
        if (ec && !is_eof(ec)) co_return io_fault(ec);
        if (partial_) {
          partial_.reset();
          draw_.reset();
          co_return ChannelFault::unexpected_eof();
        }
        co_return std::optional<WsMessage>{};
      }
      std::optional<PeekedHeader> whole;
      if constexpr (CanPeek<std::remove_reference_t<Stream>>) {
        auto peeked = peek_header(std::span<const std::uint8_t>(b, n), role_, partial_);
        if (!peeked) co_return std::move(peeked).error();
        whole = *peeked;
        if (!whole) {
          // Not all of the header is here: take its first byte, as the exact way does.
          n = co_await stream_.async_read_some(asio::buffer(b, 1), asio::redirect_error(asio::use_awaitable, ec));
          if (n == 0) co_return ec && !is_eof(ec) ? io_fault(ec) : ChannelFault::unexpected_eof();
        }
      }
      Head head;
      std::uint64_t len = 0;
      std::size_t header_len = 0;
      std::uint8_t key[4] = {0, 0, 0, 0};
      if (whole) {
        head = whole->head;
        len = whole->len;
        header_len = whole->size;
        std::copy(whole->key, whole->key + 4, key);
      } else {
        if (auto r = co_await async_exact(std::span(b + 1, 1)); !r) co_return std::move(r).error();
        auto decoded = decode_head(b[0], b[1], role_);
        if (!decoded) co_return std::move(decoded).error();
        head = *decoded;
        std::span<std::uint8_t> ext_span(b + 2, extended_length_size(head));
        if (auto r = co_await async_exact(ext_span); !r) co_return std::move(r).error();
        auto decoded_len = decode_length(head, ext_span);
        if (!decoded_len) co_return std::move(decoded_len).error();
        len = *decoded_len;
        if (auto r = check_frame(head, len, partial_); !r) co_return std::move(r).error();
      }
      if (auto r = draw_.draw(head, len, partial_); !r) co_return std::move(r).error();
      std::vector<std::uint8_t> control;
      std::span<std::uint8_t> target = payload_target(head, static_cast<std::size_t>(len), control, partial_, spare_);
      // The rest of the frame in one exact read: the header when it was only looked at (its
      // bytes are those already parsed), else the key; then the payload.
      std::span<std::uint8_t> before = whole ? std::span(b, header_len) : std::span(key, head.masked ? 4 : 0);
      if (auto r = co_await async_exact(before, target); !r) co_return std::move(r).error();
      if (head.masked) apply_mask(target, key);
      auto done = finish_frame(head, control, partial_);
      if (!partial_) draw_.reset();
      if (!done) co_return std::move(done).error();
      if (*done) co_return std::move(done).value();
    }
  }

#endif

 private:
  // Fills the whole buffer; an early end of the stream is UnexpectedEof.
  Result<void> exact(std::span<std::uint8_t> buf, std::span<std::uint8_t> more = {}) {
    if (buf.empty() && more.empty()) return {};
    std::error_code ec;
    std::array<asio::mutable_buffer, 2> bufs{asio::buffer(buf.data(), buf.size()), asio::buffer(more.data(), more.size())};
    const std::size_t want = buf.size() + more.size();
    std::size_t got = asio::read(stream_, bufs, ws_detail::WholeTransfer(want), ec);
    if (ec) return ws_detail::is_eof(ec) ? ChannelFault::unexpected_eof() : ws_detail::io_fault(ec);
    if (got < want) return ChannelFault::unexpected_eof();  // a read that gave nothing
    return {};
  }
#if defined(ASIO_HAS_CO_AWAIT)
  asio::awaitable<Result<void>> async_exact(std::span<std::uint8_t> buf, std::span<std::uint8_t> more = {}) {
    if (buf.empty() && more.empty()) co_return Result<void>{};
    std::error_code ec;
    std::array<asio::mutable_buffer, 2> bufs{asio::buffer(buf.data(), buf.size()), asio::buffer(more.data(), more.size())};
    const std::size_t want = buf.size() + more.size();
    std::size_t got = co_await asio::async_read(stream_, bufs, ws_detail::WholeTransfer(want),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ws_detail::is_eof(ec) ? ChannelFault::unexpected_eof() : ws_detail::io_fault(ec);
    if (got < want) co_return ChannelFault::unexpected_eof();
    co_return Result<void>{};
  }
#endif

  std::optional<ws_detail::Partial> partial_;
  ws_detail::FragmentDraw draw_;     // what partial_ holds, when the reader shares a room
  std::vector<std::uint8_t> spare_;  // storage for the next data message; no message state
  Stream stream_;
  WsRole role_;
};

template <typename Stream>
class WsWriter {
 public:
  WsWriter(Stream stream, WsRole role) : stream_(std::forward<Stream>(stream)), role_(role) {}

  std::remove_reference_t<Stream>& stream() { return stream_; }
  WsRole role() const { return role_; }

  Result<void> write_text(std::string_view text) { return write_frame(WsOpcode::Text, true, as_bytes(text)); }
  Result<void> write_binary(std::span<const std::uint8_t> bytes) { return write_frame(WsOpcode::Binary, true, bytes); }
  Result<void> write_ping(std::span<const std::uint8_t> payload) { return write_control_frame(WsOpcode::Ping, payload); }
  Result<void> write_pong(std::span<const std::uint8_t> payload) { return write_control_frame(WsOpcode::Pong, payload); }
  Result<void> write_close(const std::optional<WsCloseReason>& status) {
    return write_control_frame(WsOpcode::Close, close_payload(status));
  }
  Result<void> write_control_frame(WsOpcode opcode, std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_CONTROL_PAYLOAD_LEN) return control_too_long();
    return write_frame(opcode, true, payload);
  }
  Result<void> write_frame(WsOpcode opcode, bool fin, std::span<const std::uint8_t> payload) {
    auto header = ws_detail::make_header(opcode, fin, payload.size(), role_, keys_);
    if (!header) return std::move(header).error();
    std::error_code ec;
    const std::size_t want = header->size + payload.size();
    std::size_t sent = asio::write(stream_, frame_buffers(*header, payload), ws_detail::WholeTransfer(want), ec);
    if (ec) return ws_detail::io_fault(ec);
    if (sent < want) return ws_detail::write_stalled();
    return {};
  }

#if defined(ASIO_HAS_CO_AWAIT)
  asio::awaitable<Result<void>> async_write_text(std::string_view text) {
    co_return co_await async_write_frame(WsOpcode::Text, true, as_bytes(text));
  }
  asio::awaitable<Result<void>> async_write_binary(std::span<const std::uint8_t> bytes) {
    co_return co_await async_write_frame(WsOpcode::Binary, true, bytes);
  }
  asio::awaitable<Result<void>> async_write_ping(std::span<const std::uint8_t> payload) {
    co_return co_await async_write_control_frame(WsOpcode::Ping, payload);
  }
  asio::awaitable<Result<void>> async_write_pong(std::span<const std::uint8_t> payload) {
    co_return co_await async_write_control_frame(WsOpcode::Pong, payload);
  }
  // For a caller done with the bytes: as the client role they are masked where they are rather
  // than in a copy (afterwards they hold the masked payload); as the server role this is the
  // plain write. Only the header and the payload's
  // first kLeadLen bytes are copied, so that over TLS the header shares the first record (a
  // record carries 16 KiB) instead of taking one of its own; the rest goes as a second buffer of
  // one gather write, which suits a socket and the forwarder's TLS stream alike.
  asio::awaitable<Result<void>> async_write_text_in_place(std::span<std::uint8_t> text) {
    co_return co_await async_write_frame_in_place(WsOpcode::Text, text);
  }
  asio::awaitable<Result<void>> async_write_binary_in_place(std::span<std::uint8_t> bytes) {
    co_return co_await async_write_frame_in_place(WsOpcode::Binary, bytes);
  }
  // Not a coroutine itself: class-type parameters of coroutines are mishandled by some compilers,
  // so the payload is built here and kept in the writer until the write ends.
  asio::awaitable<Result<void>> async_write_close(const std::optional<WsCloseReason>& status) {
    close_scratch_ = close_payload(status);
    return async_write_control_frame(WsOpcode::Close, close_scratch_);
  }
  asio::awaitable<Result<void>> async_write_control_frame(WsOpcode opcode, std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_CONTROL_PAYLOAD_LEN) co_return control_too_long();
    co_return co_await async_write_frame(opcode, true, payload);
  }
  asio::awaitable<Result<void>> async_write_frame(WsOpcode opcode, bool fin, std::span<const std::uint8_t> payload) {
    auto header = ws_detail::make_header(opcode, fin, payload.size(), role_, keys_);
    if (!header) co_return std::move(header).error();
    std::error_code ec;
    auto buffers = frame_buffers(*header, payload);
    const std::size_t want = header->size + payload.size();
    std::size_t sent = co_await asio::async_write(stream_, buffers, ws_detail::WholeTransfer(want),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ws_detail::io_fault(ec);
    if (sent < want) co_return ws_detail::write_stalled();
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> async_write_frame_in_place(WsOpcode opcode, std::span<std::uint8_t> payload) {
    if (role_ == WsRole::Server) {  // nothing to mask
      std::span<const std::uint8_t> bytes = payload;
      co_return co_await async_write_frame(opcode, true, bytes);
    }
    auto header = ws_detail::make_header(opcode, true, payload.size(), role_, keys_);
    if (!header) co_return std::move(header).error();
    const std::size_t lead = std::min(payload.size(), ws_detail::kLeadLen - header->size);
    masked_.resize(header->size + lead);
    std::copy(header->bytes, header->bytes + header->size, masked_.begin());
    copy_masked(std::span(masked_).subspan(header->size), payload.first(lead), header->key);
    std::span<std::uint8_t> rest = payload.subspan(lead);
    const std::uint8_t turned[4] = {header->key[lead & 3], header->key[(lead + 1) & 3], header->key[(lead + 2) & 3],
                                    header->key[(lead + 3) & 3]};
    apply_mask(rest, turned);
    std::error_code ec;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(masked_), asio::buffer(rest.data(), rest.size())};
    const std::size_t want = header->size + payload.size();
    std::size_t sent = co_await asio::async_write(stream_, buffers, ws_detail::WholeTransfer(want),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ws_detail::io_fault(ec);
    if (sent < want) co_return ws_detail::write_stalled();
    co_return Result<void>{};
  }
#endif

 private:
  static std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  static ChannelFault control_too_long() {
    return ChannelFault::invalid_frame("control frame payload exceeds 125 octets");
  }
  static std::vector<std::uint8_t> close_payload(const std::optional<WsCloseReason>& status) {
    std::vector<std::uint8_t> out;
    if (!status) return out;
    out.push_back(static_cast<std::uint8_t>(status->code >> 8));
    out.push_back(static_cast<std::uint8_t>(status->code & 0xFF));
    out.insert(out.end(), status->reason.begin(), status->reason.end());
    return out;
  }
  // Header and payload go out as one gather write; the client role masks a copy, so the
  // caller's bytes stay as they are. Both must outlive the write. The masked copy starts with
  // the header: a TLS stream writes one buffer per record, and a header of its own would cost
  // every frame an extra record.
  std::array<asio::const_buffer, 2> frame_buffers(const ws_detail::OutHeader& header,
                                                  std::span<const std::uint8_t> payload) {
    if (role_ == WsRole::Server) return {asio::buffer(header.bytes, header.size), asio::buffer(payload.data(), payload.size())};
    masked_.resize(header.size + payload.size());
    std::copy(header.bytes, header.bytes + header.size, masked_.begin());
    copy_masked(std::span(masked_).subspan(header.size), payload, header.key);
    return {asio::buffer(masked_), asio::const_buffer()};
  }

  Stream stream_;
  WsRole role_;
  std::vector<std::uint8_t> masked_;  // scratch space reused between frames; holds no message state
  std::vector<std::uint8_t> close_scratch_;
  ws_detail::MaskKeySource keys_;
};

}  // namespace qv::channel
