#pragma once
// The client end of a TLS connection over a TCP socket, as an Asio stream (async_read_some,
// async_write_some, async_handshake), for the forwarder's connection to the gateway.
//
//   TlsStream tls(executor, ctx);                   // ctx: a configured client context
//   co_await asio::async_connect(tls.lowest_layer(), endpoints, use_awaitable);
//   co_await tls.async_handshake(asio::ssl::stream_base::client, use_awaitable);
//   co_await asio::async_write(tls, buffers, use_awaitable);
//
// OpenSSL works on buffers of this stream's own: ciphertext is read from the socket in large
// pieces and every record that one write makes leaves in a single socket write. A stream
// layered on OpenSSL's BIO pair moves a record at a time, so each 16 KiB record would cost a
// system call and two extra copies.
//
// One read and one write may be outstanding at once (the two directions of a relay), both on
// the socket's one-thread loop; records leave in the order OpenSSL made them, whichever of the
// two made them (a read can make an alert). Failures come as Asio's TLS
// streams give them: asio::error::eof after the peer's close notification,
// asio::ssl::error::stream_truncated when the socket ends without one, OpenSSL's errors in
// asio::error::get_ssl_category(), the socket's own otherwise. A handshake or write that fails
// completes once the alert OpenSSL made for the failure (a refused certificate) is on the socket.
//
// A TLS 1.2 gateway may renegotiate at any time. While it does, a write waits for reads to
// carry the handshake through: the gateway may still send application data before its answer,
// and only a read can take that data (a handshake driven by a write would have to refuse it),
// so a write then needs a read outstanding or coming. A reader must therefore never wait for a
// write of its own: the relay writes the Pongs that its gateway reader owes apart from it.
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace qv::remote {

class TlsStream {
public:
    using executor_type = asio::any_io_executor;
    using next_layer_type = asio::ip::tcp::socket;
    using lowest_layer_type = asio::ip::tcp::socket;

    TlsStream(const executor_type& executor, asio::ssl::context& ctx);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { return socket_.get_executor(); }
    next_layer_type& next_layer() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_; }
    SSL* native_handle() { return ssl_; }
    // Closes the socket; every outstanding operation ends, a write that waits for a read too.
    void close(std::error_code& ec);
    // Ends every outstanding operation and every later one with operation_aborted, and leaves
    // the socket open (to be shut down, drained and closed by its owner).
    void cancel();

    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(Op<Handshake>(this, Handshake{}), token,
                                                                              socket_);
    }
    // Every record that has come, as far as the buffer goes (at least one byte).
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(
            Op<Read>(this, Read{first_buffer<asio::mutable_buffer>(buffers)}), token, socket_);
    }
    // With asio::socket_base::message_peek, the same without taking the bytes (SSL_peek);
    // other flags are not supported.
    template <class MutableBuffers, class Token>
    auto async_receive(const MutableBuffers& buffers, asio::socket_base::message_flags flags, Token&& token) {
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(
            Op<Read>(this, Read{first_buffer<asio::mutable_buffer>(buffers), flags == asio::socket_base::message_peek}),
            token, socket_);
    }
    // Takes up to kMaxWrite bytes from the first few buffers (a frame's header and payload
    // together); done once their records are on the socket, in one socket write.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        Write write;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && write.count < write.buffers.size(); ++it) {
            asio::const_buffer b(*it);
            if (b.size() > 0) write.buffers[write.count++] = b;
        }
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(Op<Write>(this, write), token, socket_);
    }

    // Plaintext taken by one write: a relay's batch goes as one (one system call), and the
    // ciphertext held for a connection stays bounded whatever the frame.
    static constexpr std::size_t kMaxWrite = std::size_t{1} << 20;
    // Room for ciphertext kept after a socket write of less than kReadSize: a connection that
    // was busy once does not hold two buffers of a whole write for good.
    static constexpr std::size_t kKeptRoom = kMaxWrite / 4;
    // Ciphertext read from the socket at a time.
    static constexpr std::size_t kReadSize = std::size_t{1} << 16;

private:
    // What one OpenSSL call came to.
    struct Attempt {
        enum class Kind { Done, NeedInput, AwaitRead, Failed } kind;
        std::size_t bytes;
        std::error_code ec;
        static Attempt done(std::size_t n = 0) { return {Kind::Done, n, {}}; }
        static Attempt need_input() { return {Kind::NeedInput, 0, {}}; }
        static Attempt await_read() { return {Kind::AwaitRead, 0, {}}; }
        static Attempt fail(std::error_code e) { return {Kind::Failed, 0, e}; }
    };
    struct Handshake {
        static constexpr bool must_flush = true;
        Attempt operator()(TlsStream& s) const { return s.try_handshake(); }
    };
    struct Read {
        asio::mutable_buffer buffer;
        bool peek = false;
        // Records that a read makes go out with it or with the next write; nothing waits for them.
        static constexpr bool must_flush = false;
        Attempt operator()(TlsStream& s) const { return s.try_read(buffer, peek); }
    };
    struct Write {
        std::array<asio::const_buffer, 4> buffers;
        std::size_t count = 0;
        static constexpr bool must_flush = true;
        Attempt operator()(TlsStream& s) const { return s.try_write(std::span(buffers.data(), count)); }
    };

    // One operation: OpenSSL calls until its step is done, with socket reads when OpenSSL
    // wants input and socket writes of what it has made, then the completion. A completion
    // that needed no wait is posted, never made inside the initiating call.
    template <class Step>
    struct Op {
        Op(TlsStream* stream, Step what) : s(stream), step(what) {}
        TlsStream* s;
        Step step;
        enum class Waiting { Nothing, SocketRead, SocketWrite, Other, Posted } waiting = Waiting::Nothing;
        bool stepped = false;
        bool went_async = false;
        std::size_t result_bytes = 0;
        std::error_code result_ec;
        // The step's failure, told once the alert that OpenSSL made for it has gone out.
        std::error_code failure;

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
            switch (waiting) {
                case Waiting::Nothing: break;
                case Waiting::SocketRead:
                    ec = s->input_arrived(ec, n);
                    if (ec) return finish(self, ec);
                    break;
                case Waiting::SocketWrite:
                    s->output_sent();
                    if (ec) return finish(self, failure ? failure : ec);
                    break;
                case Waiting::Other: break;  // the other operation moved on: look again
                case Waiting::Posted: return self.complete(result_ec, result_bytes);
            }
            waiting = Waiting::Nothing;
            if (s->cancelled_) return finish(self, failure ? failure : asio::error::operation_aborted);
            if (!stepped) {
                Attempt a = step(*s);
                if (a.kind == Attempt::Kind::Failed) {
                    // A refused handshake has made an alert: the peer learns why before the
                    // socket closes.
                    if (!Step::must_flush || !s->can_send()) return finish(self, a.ec);
                    failure = a.ec;
                    stepped = true;
                    return send(self);
                }
                if (a.kind == Attempt::Kind::AwaitRead) {
                    if (s->can_send()) return send(self);
                    if (!s->socket_.is_open()) return finish(self, asio::error::operation_aborted);
                    s->write_awaits_read_ = true;
                    return wait(self, s->input_ready_);
                }
                if (a.kind == Attempt::Kind::NeedInput) {
                    // What OpenSSL has made (a handshake message) goes out before the answer is awaited.
                    if (s->can_send()) return send(self);
                    if (s->reading_) return wait(self, s->input_ready_);
                    waiting = Waiting::SocketRead;
                    went_async = true;
                    s->reading_ = true;
                    s->socket_.async_read_some(s->input_space(), std::move(self));
                    return;
                }
                stepped = true;
                result_bytes = a.bytes;
            }
            if (s->can_send()) return send(self);
            if (Step::must_flush && s->sending_) return wait(self, s->output_done_);
            finish(self, failure);
        }

        template <class Self>
        void send(Self& self) {
            waiting = Waiting::SocketWrite;
            went_async = true;
            s->begin_send();
            asio::async_write(s->socket_, asio::buffer(s->wire_), Everything{s->wire_.size()}, std::move(self));
        }
        template <class Self>
        void wait(Self& self, asio::steady_timer& event) {
            waiting = Waiting::Other;
            went_async = true;
            event.expires_at(asio::steady_timer::time_point::max());
            event.async_wait(std::move(self));
        }
        template <class Self>
        void finish(Self& self, std::error_code ec) {
            if (ec) result_bytes = 0;
            if (went_async) return self.complete(ec, result_bytes);
            result_ec = ec;
            waiting = Waiting::Posted;
            asio::post(s->socket_.get_executor(), std::move(self));
        }
    };

    // Asks for all that is left in each socket write; Asio's own conditions stop at 64 KiB a
    // call, which would cost a frame of 64 KiB a second system call for its last bytes.
    struct Everything {
        std::size_t size;
        std::size_t operator()(const std::error_code& ec, std::size_t done) const { return ec ? 0 : size - done; }
    };

    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer b(*it);
            if (b.size() > 0) return b;
        }
        return Buffer();
    }

    Attempt try_handshake();
    Attempt try_read(asio::mutable_buffer buffer, bool peek);
    Attempt try_write(std::span<const asio::const_buffer> buffers);
    Attempt failed(int result);
    asio::mutable_buffer input_space();
    std::error_code input_arrived(std::error_code ec, std::size_t n);
    bool can_send() const { return !sending_ && !out_.empty(); }
    void begin_send();
    void output_sent();

    friend struct TlsStreamBio;

    asio::ip::tcp::socket socket_;
    SSL* ssl_ = nullptr;
    // Ciphertext read from the socket, not yet taken by OpenSSL: [in_begin_, in_end_) of in_.
    std::vector<std::uint8_t> in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    // Ciphertext made by OpenSSL and not yet handed to the socket; wire_ is what is being written.
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> wire_;
    bool reading_ = false;
    bool sending_ = false;
    bool handshake_done_ = false;
    bool write_awaits_read_ = false;
    bool cancelled_ = false;
    // Wake the other operation when a socket read or write it waits for has ended; input_ready_
    // also when a read has moved a renegotiation on that a write waits for.
    asio::steady_timer input_ready_;
    asio::steady_timer output_done_;
};

}  // namespace qv::remote
