#include "adapter/remote/relay.hpp"

#include <variant>

#include "ws/codec.hpp"

namespace qv::remote {

namespace {

using channel::WsBinary;
using channel::WsClose;
using channel::WsMessage;
using channel::WsPing;
using channel::WsRole;
using channel::WsText;

// Frames written to one connection come from two directions (messages from the other side,
// Pongs from this side's reader); the gate lets one whole frame out at a time. Everything runs
// on one thread, so a flag and one waiter are all it takes.
class WriteGate {
public:
    explicit WriteGate(const asio::any_io_executor& executor) : wake_(executor) {}

    // Takes the gate at once when it is free, which is nearly always.
    bool try_acquire() {
        if (busy_ && !closed_) return false;
        busy_ = true;
        return true;
    }
    asio::awaitable<void> acquire() {
        while (busy_ && !closed_) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            std::error_code ignored;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        busy_ = true;
    }
    void release() {
        busy_ = false;
        wake_.cancel();
    }
    // Lets a waiter through at once; its write then fails on the closed connection.
    void close() {
        closed_ = true;
        wake_.cancel();
    }

private:
    asio::steady_timer wake_;
    bool busy_ = false;
    bool closed_ = false;
};

struct Relay {
    Relay(Tcp::socket& local_socket, TlsStream& upstream_stream, const asio::any_io_executor& executor)
        : local(local_socket),
          upstream(upstream_stream),
          local_in(local_socket, WsRole::Server),
          local_out(local_socket, WsRole::Server),
          local_gate(executor),
          upstream_in(upstream_stream, WsRole::Client),
          upstream_out(upstream_stream, WsRole::Client),
          upstream_gate(executor),
          idle(executor),
          finished(executor),
          last_message(ForwarderClock::now()) {
        local_in.share_fragment_room(relay_fragment_room());
        upstream_in.share_fragment_room(relay_fragment_room());
    }

    // Closes both connections, which aborts whatever either direction waits for.
    void end() {
        if (ended) return;
        ended = true;
        std::error_code ignored;
        local.shutdown(Tcp::socket::shutdown_send, ignored);
        local.close(ignored);
        upstream.close(ignored);
        local_gate.close();
        upstream_gate.close();
        idle.cancel();
    }

    void direction_done() {
        end();
        if (--running == 0) finished.cancel();
    }

    Tcp::socket& local;
    TlsStream& upstream;
    channel::WsReader<Tcp::socket&> local_in;
    channel::WsWriter<Tcp::socket&> local_out;
    WriteGate local_gate;
    channel::WsReader<TlsStream&> upstream_in;
    channel::WsWriter<TlsStream&> upstream_out;
    WriteGate upstream_gate;
    ForwarderTimer idle;
    asio::steady_timer finished;
    ForwarderClock::time_point last_message;
    bool ended = false;
    int running = 2;
};

// Reads `in` message by message and writes each to `out`; Pings are answered on `back`, the
// writer of the connection that `in` reads.
template <class In, class Out, class Back>
asio::awaitable<void> relay_direction(Relay& relay, In& in, Out& out, WriteGate& out_gate, Back& back,
                                      WriteGate& back_gate) {
    while (!relay.ended) {
        auto read = co_await in.async_read_message();
        if (relay.ended || !read || !*read) break;
        relay.last_message = ForwarderClock::now();
        WsMessage& message = **read;
        if (std::holds_alternative<channel::WsPong>(message)) continue;  // dropped
        if (auto* ping = std::get_if<WsPing>(&message)) {
            std::span<const std::uint8_t> payload = ping->payload;
            if (!back_gate.try_acquire()) co_await back_gate.acquire();
            auto written = co_await back.async_write_pong(payload);
            back_gate.release();
            if (!written) break;
            continue;
        }
        // Text, Binary or Close: on to the other side, as one frame. The message is the
        // direction's own, so it is masked where it is, and its storage goes back to the reader.
        if (!out_gate.try_acquire()) co_await out_gate.acquire();
        channel::Result<void> written;
        if (auto* text = std::get_if<WsText>(&message)) {
            std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(text->text.data()), text->text.size());
            written = co_await out.async_write_text_in_place(bytes);
        } else if (auto* binary = std::get_if<WsBinary>(&message)) {
            std::span<std::uint8_t> bytes = binary->bytes;
            written = co_await out.async_write_binary_in_place(bytes);
            in.reuse(std::move(binary->bytes));
        } else {
            const auto& status = std::get<WsClose>(message).status;
            written = co_await out.async_write_close(status);
        }
        out_gate.release();
        // After a Close the direction ends whether or not it was written.
        const bool carry_on = written.ok() && !std::holds_alternative<WsClose>(message);
        if (!carry_on) break;
    }
    relay.direction_done();
}

}  // namespace

channel::FragmentRoom& relay_fragment_room() {
    // Never destroyed: relays may still end on the forwarder's threads while the process exits.
    static auto* const room = new channel::FragmentRoom(kRelayFragmentRoom);
    return *room;
}

asio::awaitable<void> relay_websocket(Tcp::socket& local, TlsStream& upstream) {
    auto executor = co_await asio::this_coro::executor;
    Relay relay(local, upstream, executor);
    asio::co_spawn(executor,
                   relay_direction(relay, relay.local_in, relay.upstream_out, relay.upstream_gate, relay.local_out,
                                   relay.local_gate),
                   asio::detached);
    asio::co_spawn(executor,
                   relay_direction(relay, relay.upstream_in, relay.local_out, relay.local_gate, relay.upstream_out,
                                   relay.upstream_gate),
                   asio::detached);

    // Idle means no message in either direction: the timer is set from the latest message
    // and looked at again whenever it runs out.
    while (!relay.ended) {
        relay.idle.expires_at(relay.last_message + kRelayIdleTimeout);
        std::error_code ignored;
        co_await relay.idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!relay.ended && ForwarderClock::now() >= relay.last_message + kRelayIdleTimeout) relay.end();
    }
    // The directions hold references into this frame: wait until both have let go.
    while (relay.running > 0) {
        relay.finished.expires_at(asio::steady_timer::time_point::max());
        std::error_code ignored;
        co_await relay.finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace qv::remote
