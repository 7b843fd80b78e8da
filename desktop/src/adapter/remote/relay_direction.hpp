#pragma once
// The relay's reading of one direction (relay.cpp), apart so that it can be driven over streams
// of a test's own: frames reassembled from whatever pieces the reads bring, passed on in place or
// the message way, Pings answered and Pongs dropped.
//
// `R`, the relay, has `ended` (the relay has ended: read no more), `last_message` (set when a
// message is read), `taking[side].slow` (the peer of `side` is slow to take what it is sent),
// `watch(now)` (called after each read), `writing_to(side)` (before each write) and
// `owe_gateway_pong(payload)` (a Ping's answer, with `pongs_aside`).
//
//   co_await relay_direction(relay, local, WsRole::Server, kUpstream, upstream, upstream_out, upstream_gate,
//                            local_out, local_gate, false);
#include <asio.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "adapter/remote/forwarder_clock.hpp"
#include "adapter/remote/relay.hpp"
#include "adapter/remote/write_gate.hpp"
#include "text.hpp"
#include "ws/codec.hpp"

namespace qv::remote::relay_detail {

using channel::WsBinary;
using channel::WsClose;
using channel::WsMessage;
using channel::WsPing;
using channel::WsRole;
using channel::WsText;

inline constexpr int kLocal = 0;
inline constexpr int kUpstream = 1;
constexpr int other_side(int side) { return side == kLocal ? kUpstream : kLocal; }

// Frames are taken from a direction's own buffer, as many as each read brings: a read of the
// large size holds dozens of small messages, which then leave in one write (over TLS, sealed as
// full records). A direction starts small and grows fourfold each time a read fills what it has,
// up to the large size, so a quiet tunnel holds little and only a busy one holds the most; it
// goes back to small when a read of a few bytes comes (they move to a small buffer before they
// are written, so that a peer which then takes nothing holds no large one), and while the peer it
// writes to is slow to take (`taking[side].slow`). The large size is for a busy sender: every read
// and write costs system calls and wakes the peer, so the fewer reads and writes a busy tunnel
// needs, the less CPU its bytes take. A frame larger than the buffer grows it for as long as it is
// in hand.
inline constexpr std::size_t kRelayQuietSize = std::size_t{1} << 14;
inline constexpr std::size_t kRelayBusySize = std::size_t{1} << 20;
inline constexpr std::size_t kRelayTrickle = 4096;

// The size a direction's buffer takes after a read that filled it.
inline std::size_t grown(std::size_t size) { return size < kRelayBusySize / 4 ? size * 4 : kRelayBusySize; }

// Writes whole frames on to the other side, the connection `to`, through its gate.
template <class R, class Out>
asio::awaitable<bool> pass_on(R& relay, int to, Out& out, WriteGate& gate, const std::uint8_t* bytes,
                              std::size_t size) {
    if (size == 0) co_return true;
    if (!gate.try_acquire() && !co_await gate.acquire()) co_return false;
    relay.writing_to(to);
    std::error_code ec;
    const std::size_t sent = co_await asio::async_write(out, asio::buffer(bytes, size),
                                                        channel::ws_detail::WholeTransfer(size),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    gate.release();
    co_return !ec && sent == size;
}

// Makes a whole Text or Binary frame at `frame` ready to go on where it lies: a Text payload must
// be UTF-8 ("text message is not UTF-8" otherwise), and with `remask` (a frame from the local
// client) the payload is re-masked in one pass under a key of our own, written into the header.
// False ends the direction.
inline bool ready_in_place(std::uint8_t* frame, const channel::ws_detail::PeekedHeader& h, std::span<std::uint8_t> payload,
                    bool text, bool remask, channel::ws_detail::MaskKeySource& keys) {
    std::uint8_t key[4];
    if (remask && !keys.next(key)) return false;
    if (text) {
        if (remask) channel::apply_mask(payload, h.key);
        if (!channel::text::is_valid_utf8(std::span<const std::uint8_t>(payload))) return false;
        if (remask) channel::apply_mask(payload, key);
    } else if (remask) {
        const std::uint8_t both[4] = {static_cast<std::uint8_t>(h.key[0] ^ key[0]),
                                      static_cast<std::uint8_t>(h.key[1] ^ key[1]),
                                      static_cast<std::uint8_t>(h.key[2] ^ key[2]),
                                      static_cast<std::uint8_t>(h.key[3] ^ key[3])};
        channel::apply_mask(payload, both);
    }
    if (remask) std::memcpy(frame + h.size - 4, key, 4);
    return true;
}

// A message read the message way: a Pong is dropped, a Ping answered on `back`, the connection
// `from` (or, with `pongs_aside`, left to the relay's gateway Pong writer), and a joined Text or
// Binary message or a Close goes on to `out`, the connection `to`, as one frame. False ends the
// direction (after a Close, whether or not it was written). A Binary message's storage is kept in
// `spare` for the next.
template <class R, class Out, class Back>
asio::awaitable<bool> pass_on_message(R& relay, WsMessage& message, int to, Out& out, WriteGate& out_gate,
                                      int from, Back& back, WriteGate& back_gate, bool pongs_aside,
                                      std::vector<std::uint8_t>& spare) {
    if (std::holds_alternative<channel::WsPong>(message)) co_return true;
    if (auto* ping = std::get_if<WsPing>(&message)) {
        std::span<const std::uint8_t> bytes = ping->payload;
        if (pongs_aside) {
            relay.owe_gateway_pong(bytes);
            co_return true;
        }
        if (!back_gate.try_acquire() && !co_await back_gate.acquire()) co_return false;
        relay.writing_to(from);
        auto written = co_await back.async_write_pong(bytes);
        back_gate.release();
        co_return written.ok();
    }
    if (!out_gate.try_acquire() && !co_await out_gate.acquire()) co_return false;
    relay.writing_to(to);
    channel::Result<void> written;
    if (auto* joined = std::get_if<WsText>(&message)) {
        std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(joined->text.data()), joined->text.size());
        written = co_await out.async_write_text_in_place(bytes);
    } else if (auto* binary = std::get_if<WsBinary>(&message)) {
        std::span<std::uint8_t> bytes = binary->bytes;
        written = co_await out.async_write_binary_in_place(bytes);
        if (binary->bytes.capacity() <= channel::MAX_DATA_FRAME_LEN) spare = std::move(binary->bytes);
    } else {
        const auto& status = std::get<WsClose>(message).status;
        written = co_await out.async_write_close(status);
    }
    out_gate.release();
    co_return written.ok() && !std::holds_alternative<WsClose>(message);
}

// Reads `in` and passes each message on to `out`, the connection `to`; Pings are answered on
// `back`, the writer of the connection that `in` reads (or by the gateway Pong writer, with
// `pongs_aside`). Whole Text and Binary frames go on where they were read: a frame from the local
// client keeps its header with a fresh masking key, its payload re-masked in one pass; a frame
// from the gateway is already what the local client must get. Every other frame (control frames,
// fragments) goes the message way, after the frames before it have left. Its end, however it
// comes, ends the relay (start()).
template <class R, class In, class OutStream, class Out, class Back>
asio::awaitable<void> relay_direction(R& relay, In& in, channel::WsRole in_role, int to, OutStream& out_stream,
                                      Out& out, WriteGate& out_gate, Back& back, WriteGate& back_gate,
                                      bool pongs_aside) {
    using namespace channel::ws_detail;
    const bool remask = in_role == WsRole::Server;  // masked in, masked out with a key of our own
    std::vector<std::uint8_t> buf(kRelayQuietSize);
    std::size_t begin = 0, held = 0;  // [begin, held) of buf came in and is not yet passed on
    std::size_t need = 0;  // the size of a frame that has not all come
    std::optional<Partial> partial;
    FragmentDraw draw;  // what partial holds, from the room all tunnels share
    draw.share(relay_fragment_room());
    std::vector<std::uint8_t> spare;
    MaskKeySource keys;

    bool carry_on = true;
    while (carry_on && !relay.ended) {
        std::error_code ec;
        const std::size_t n = co_await in.async_read_some(asio::buffer(buf.data() + held, buf.size() - held),
                                                          asio::redirect_error(asio::use_awaitable, ec));
        // The end of the stream, within a frame or not, and a failure alike end the direction.
        if (relay.ended || n == 0) break;
        relay.watch(ForwarderClock::now());
        if (relay.ended) break;
        const bool filled = held + n == buf.size();
        held += n;
        const bool trickle = !filled && n < kRelayTrickle;
        // Only what fits moves: the rest of a frame that came before the read can fill most of it.
        if (trickle && buf.size() > kRelayQuietSize && need <= kRelayQuietSize && held - begin <= kRelayQuietSize) {
            std::vector<std::uint8_t> small(kRelayQuietSize);
            std::memcpy(small.data(), buf.data() + begin, held - begin);
            buf.swap(small);
            held -= begin;
            begin = 0;
        }

        std::size_t pos = begin;   // the next frame
        std::size_t from = begin;  // [from, pos): whole frames ready to go on as they are
        need = 0;
        while (carry_on && pos < held) {
            auto peeked = peek_header(std::span<const std::uint8_t>(buf.data() + pos, held - pos), in_role, partial);
            if (!peeked || !*peeked) {
                carry_on = peeked.ok();
                break;
            }
            const PeekedHeader& h = **peeked;
            const std::size_t size = h.size + static_cast<std::size_t>(h.len);  // bounded by check_frame
            if (held - pos < size) {
                need = size;
                break;
            }
            std::span<std::uint8_t> payload(buf.data() + pos + h.size, static_cast<std::size_t>(h.len));
            const bool text = h.head.opcode == static_cast<std::uint8_t>(channel::WsOpcode::Text);
            if (!partial && h.head.fin && (text || h.head.opcode == static_cast<std::uint8_t>(channel::WsOpcode::Binary))) {
                if (!ready_in_place(buf.data() + pos, h, payload, text, remask, keys)) {
                    carry_on = false;
                    break;
                }
                relay.last_message = ForwarderClock::now();
                pos += size;
                continue;
            }

            // The message way, in the order the frames came.
            const bool passed = co_await pass_on(relay, to, out_stream, out_gate, buf.data() + from, pos - from);
            pos += size;
            from = pos;
            if (!passed || relay.ended) {
                carry_on = false;
                break;
            }
            if (!draw.draw(h.head, h.len, partial)) {
                carry_on = false;  // no room left for another fragment
                break;
            }
            std::vector<std::uint8_t> control;
            std::span<std::uint8_t> target = payload_target(h.head, payload.size(), control, partial, spare);
            std::copy(payload.begin(), payload.end(), target.begin());
            if (h.head.masked) channel::apply_mask(target, h.key);
            auto done = finish_frame(h.head, control, partial);
            if (!partial) draw.reset();
            if (!done) {
                carry_on = false;
                break;
            }
            if (!*done) continue;  // a fragment: the message goes on once its last frame is in
            relay.last_message = ForwarderClock::now();
            carry_on = co_await pass_on_message(relay, **done, to, out, out_gate, other_side(to), back, back_gate,
                                                pongs_aside, spare);
        }
        // What was whole before a failure or a Close still goes on, as it would have one by one.
        if (!co_await pass_on(relay, to, out_stream, out_gate, buf.data() + from, pos - from) || relay.ended) break;
        if (!carry_on) break;

        // An unfinished frame stays where it is while it and a good read still fit behind it;
        // otherwise it moves to the front, and the buffer grows to hold it whole.
        begin = pos;
        if (begin == held) {
            begin = held = 0;
            std::size_t size = buf.size();
            if (size > kRelayBusySize) size = kRelayBusySize;
            else if (filled) size = grown(size);
            if (trickle || relay.taking[to].slow) size = kRelayQuietSize;
            if (size != buf.size()) {
                buf.resize(size);
                buf.shrink_to_fit();
            }
            continue;
        }
        if (buf.size() - begin < need || buf.size() - held < buf.size() / 4) {
            std::memmove(buf.data(), buf.data() + begin, held - begin);
            held -= begin;
            begin = 0;
        }
        if (need > buf.size()) buf.resize(need);
        else if (filled && buf.size() < kRelayBusySize && !relay.taking[to].slow) buf.resize(grown(buf.size()));
    }
}

}  // namespace qv::remote::relay_detail
