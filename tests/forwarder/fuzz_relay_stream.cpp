// Fuzz entry: a stream of WebSocket frames as one side of a tunnel sends it, read by the relay's
// direction once as it comes whole and once cut into the pieces that the input says.
//
// Byte 0: bit 0 set, the stream comes from the gateway (read as a client, its Pings answered
// aside); clear, from the local client (read as a server, re-masked on the way). Bit 1: the peer
// the relay writes to is slow to take, which keeps the relay's buffer small. The rest builds the
// stream, so that frames far larger than the input can be had; op byte o:
//   o & 3 == 0   n, then n bytes            the bytes as they are
//   o & 3 == 1   h, l1, l2, f               a frame: FIN h & 0x80, RSV2-3 h & 0x30, opcode h & 0x0f,
//                                           masked as the reader wants (h & 0x40 turns that round);
//                                           (l1 << 8 | l2) * ((o >> 2) + 1) payload bytes from f up
//                                           (within 0-127, valid UTF-8, unless f & 0x80)
//   o & 3 == 2   b                          a cut b << (o >> 2) bytes before the end so far
//   o & 3 == 3                              a cut at the end so far
//
// Whole or cut at any bytes, the relay passes on the same messages, and those are what a reader
// of the stream reads: its Text, Binary and Close messages, up to the first Close or the first
// fault, each as one frame, and a Pong for each Ping; what it writes are whole frames only.
#include <asio.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "adapter/remote/relay_direction.hpp"
#include "fuzzing/check.hpp"
#include "ws/codec.hpp"

namespace qv::fuzzing {

namespace {

using channel::WsMessage;
using channel::WsRole;
using Bytes = std::vector<std::uint8_t>;

// The stream a program builds stops growing here: a few frames of the largest size.
constexpr std::size_t kStreamCap = std::size_t{3} << 20;

struct Program {
    Bytes stream;
    std::set<std::size_t> cuts;
};

void append_frame(Bytes& out, std::uint8_t h, std::size_t len, std::uint8_t fill, bool masked) {
    out.push_back(static_cast<std::uint8_t>(h & 0xbf));
    const std::uint8_t mask_bit = masked ? 0x80 : 0;
    if (len < 126) {
        out.push_back(static_cast<std::uint8_t>(mask_bit | len));
    } else if (len < 65536) {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        out.push_back(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(std::uint64_t{len} >> shift));
    }
    const std::uint8_t key[4] = {fill, static_cast<std::uint8_t>(fill ^ 0x5a), static_cast<std::uint8_t>(fill + 1),
                                 0xa5};
    if (masked) out.insert(out.end(), key, key + 4);
    const std::size_t room = kStreamCap > out.size() ? kStreamCap - out.size() : 0;
    const std::uint8_t range = (fill & 0x80) ? 0xff : 0x7f;
    for (std::size_t i = 0; i < std::min(len, room); ++i) {
        const auto plain = static_cast<std::uint8_t>((fill + i) & range);
        out.push_back(masked ? static_cast<std::uint8_t>(plain ^ key[i % 4]) : plain);
    }
}

Program build(std::span<const std::uint8_t> in, WsRole reader) {
    Program p;
    std::size_t i = 0;
    auto next = [&]() -> std::optional<std::uint8_t> {
        if (i >= in.size()) return std::nullopt;
        return in[i++];
    };
    while (p.stream.size() < kStreamCap) {
        const auto op = next();
        if (!op) break;
        if ((*op & 3) == 0) {
            const auto n = next();
            if (!n) break;
            const std::size_t take = std::min<std::size_t>(*n, in.size() - i);
            p.stream.insert(p.stream.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                            in.begin() + static_cast<std::ptrdiff_t>(i + take));
            i += take;
        } else if ((*op & 3) == 1) {
            const auto h = next(), l1 = next(), l2 = next(), f = next();
            if (!f) break;
            const std::size_t len = (std::size_t{*l1} << 8 | *l2) * ((*op >> 2) + 1u);
            const bool masked = (reader == WsRole::Server) != ((*h & 0x40) != 0);
            append_frame(p.stream, *h, len, *f, masked);
        } else if ((*op & 3) == 2) {
            const auto b = next();
            if (!b) break;
            const std::size_t back = std::size_t{*b} << std::min(*op >> 2, 24);
            if (back < p.stream.size()) p.cuts.insert(p.stream.size() - back);
        } else {
            p.cuts.insert(p.stream.size());
        }
    }
    p.cuts.erase(0);
    p.cuts.erase(p.stream.size());
    return p;
}

// The stream as the relay reads it: each read brings what is left of the current piece, as far
// as the buffer goes, on the loop; then the end of the stream.
struct PiecewiseStream {
    using executor_type = asio::any_io_executor;
    asio::any_io_executor executor;
    std::span<const std::uint8_t> bytes;
    std::vector<std::size_t> ends;  // of each piece, ascending, the last the stream's size
    std::size_t pos = 0;

    executor_type get_executor() { return executor; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                std::error_code ec;
                std::size_t n = 0;
                if (pos >= bytes.size()) {
                    ec = asio::error::eof;
                } else {
                    const std::size_t end = *std::upper_bound(ends.begin(), ends.end(), pos);
                    n = asio::buffer_copy(into, asio::buffer(bytes.data() + pos, end - pos));
                    pos += n;
                }
                asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }
};

// What the relay writes to one connection.
struct Capture {
    using executor_type = asio::any_io_executor;
    asio::any_io_executor executor;
    Bytes bytes;

    executor_type get_executor() { return executor; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& from) {
                std::size_t n = 0;
                for (auto it = asio::buffer_sequence_begin(from); it != asio::buffer_sequence_end(from); ++it) {
                    const asio::const_buffer b(*it);
                    const auto* data = static_cast<const std::uint8_t*>(b.data());
                    bytes.insert(bytes.end(), data, data + b.size());
                    n += b.size();
                }
                asio::post(executor, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code(), n); });
            },
            token, buffers);
    }
};

// The relay's own state, as far as a direction reads or sets it.
struct Host {
    bool ended = false;
    remote::ForwarderClock::time_point last_message{};
    struct {
        bool slow = false;
    } taking[2];
    std::vector<Bytes> pongs_aside;

    void watch(remote::ForwarderClock::time_point) {}
    void writing_to(int) {}
    void owe_gateway_pong(std::span<const std::uint8_t> payload) {
        pongs_aside.emplace_back(payload.begin(), payload.end());
    }
};

// Fixed bytes as a synchronous stream, for the reader that tells what a stream holds.
struct BytesStream {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, std::error_code& ec) {
        ec.clear();
        if (asio::buffer_size(buffers) == 0) return 0;
        if (pos >= bytes.size()) {
            ec = asio::error::eof;
            return 0;
        }
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(bytes.data() + pos, bytes.size() - pos));
        pos += n;
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        std::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw std::system_error(ec);
        return n;
    }
};

// The messages a reader in `role` reads from `bytes`, up to the first Close, and whether the
// bytes ended cleanly after the last (no fault, no unfinished frame).
struct Read {
    std::vector<WsMessage> messages;
    bool clean = false;
};
Read read_messages(std::span<const std::uint8_t> bytes, WsRole role) {
    Read out;
    channel::WsReader<BytesStream> reader(BytesStream{bytes}, role);
    while (true) {
        auto m = reader.read_message();
        if (!m) return out;
        if (!*m) break;
        out.messages.push_back(std::move(**m));
        if (std::holds_alternative<channel::WsClose>(out.messages.back())) break;
    }
    out.clean = true;
    return out;
}

struct Passed {
    Bytes out;    // to the other side
    Bytes back;   // Pongs written back to the sender
    std::vector<Bytes> pongs_aside;
};

Passed run_direction(const Program& p, const std::vector<std::size_t>& ends, bool from_gateway, bool slow) {
    static asio::io_context loop;
    const WsRole in_role = from_gateway ? WsRole::Client : WsRole::Server;
    const int to = from_gateway ? remote::relay_detail::kLocal : remote::relay_detail::kUpstream;
    Host host;
    host.taking[to].slow = slow;
    PiecewiseStream in{loop.get_executor(), p.stream, ends};
    Capture out_stream{loop.get_executor(), {}};
    Capture back_stream{loop.get_executor(), {}};
    // As the relay writes: to the gateway as a client, to the local client as a server.
    channel::WsWriter<Capture&> out(out_stream, from_gateway ? WsRole::Server : WsRole::Client);
    channel::WsWriter<Capture&> back(back_stream, from_gateway ? WsRole::Client : WsRole::Server);
    remote::WriteGate out_gate(loop.get_executor());
    remote::WriteGate back_gate(loop.get_executor());
    bool done = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            co_await remote::relay_detail::relay_direction(host, in, in_role, to, out_stream, out, out_gate, back,
                                                           back_gate, from_gateway);
            done = true;
        },
        asio::detached);
    loop.restart();
    loop.run();
    check(done, "the direction ends once its stream does");
    return {std::move(out_stream.bytes), std::move(back_stream.bytes), std::move(host.pongs_aside)};
}

std::vector<Bytes> pong_payloads(const std::vector<WsMessage>& messages) {
    std::vector<Bytes> out;
    for (const auto& m : messages)
        if (const auto* pong = std::get_if<channel::WsPong>(&m)) out.push_back(pong->payload);
    return out;
}

}  // namespace

int relay_stream(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool from_gateway = data[0] & 1;
    const bool slow = data[0] & 2;
    const WsRole in_role = from_gateway ? WsRole::Client : WsRole::Server;
    const Program p = build(std::span(data + 1, size - 1), in_role);

    // What the stream holds: its messages up to the first Close or fault.
    const Read sent = read_messages(p.stream, in_role);
    std::vector<WsMessage> expected;
    std::vector<Bytes> expected_pongs;
    for (const auto& m : sent.messages) {
        if (const auto* ping = std::get_if<channel::WsPing>(&m)) expected_pongs.push_back(ping->payload);
        else if (!std::holds_alternative<channel::WsPong>(m)) expected.push_back(m);
    }

    std::vector<std::size_t> whole{p.stream.size()};
    std::vector<std::size_t> pieces(p.cuts.begin(), p.cuts.end());
    pieces.push_back(p.stream.size());
    for (const auto* ends : {&whole, &pieces}) {
        const Passed passed = run_direction(p, *ends, from_gateway, slow);
        // Written to the gateway as a client, so read there as a server; to the local client the
        // other way.
        const Read out = read_messages(passed.out, from_gateway ? WsRole::Client : WsRole::Server);
        check(out.clean, "the relay passes on whole frames only");
        if (ends == &whole) {
            check(out.messages == expected, "the relay passes on the messages of a stream given whole");
        } else {
            check(out.messages == expected, "the relay passes on the same messages whatever pieces the stream comes in");
        }
        std::vector<Bytes> pongs = passed.pongs_aside;
        if (!from_gateway) {
            const Read back = read_messages(passed.back, WsRole::Client);
            check(back.clean, "the Pongs written back are whole frames");
            pongs = pong_payloads(back.messages);
            check(pongs.size() == back.messages.size(), "only Pongs are written back");
        }
        check(pongs == expected_pongs, "each Ping is answered with its payload, in order, whatever the pieces");
    }
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::relay_stream)
