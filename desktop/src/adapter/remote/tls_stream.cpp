#include "adapter/remote/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <climits>
#include <cstring>

namespace qv::remote {

// The BIO under a stream's SSL object: it reads from the stream's input and appends to its
// output, and never waits; the stream's operations do the socket I/O around it.
struct TlsStreamBio {
    static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int len) {
        BIO_clear_retry_flags(bio);
        if (len <= 0) return 0;
        auto& out = stream(bio).out_;
        out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(data),
                   reinterpret_cast<const std::uint8_t*>(data) + len);
        return len;
    }
    static int read(BIO* bio, char* data, int len) {
        BIO_clear_retry_flags(bio);
        TlsStream& s = stream(bio);
        const std::size_t held = s.in_end_ - s.in_begin_;
        if (held == 0) {
            BIO_set_retry_read(bio);
            return -1;
        }
        if (len <= 0) return 0;
        const std::size_t n = std::min(held, static_cast<std::size_t>(len));
        std::memcpy(data, s.in_.data() + s.in_begin_, n);
        s.in_begin_ += n;
        if (s.in_begin_ == s.in_end_) s.in_begin_ = s.in_end_ = 0;
        return static_cast<int>(n);
    }
    static long ctrl(BIO* bio, int cmd, long, void*) {
        switch (cmd) {
            case BIO_CTRL_FLUSH: return 1;  // the stream's operations write the output out
            case BIO_CTRL_PENDING: return static_cast<long>(stream(bio).in_end_ - stream(bio).in_begin_);
            case BIO_CTRL_WPENDING: return static_cast<long>(stream(bio).out_.size());
            default: return 0;
        }
    }
    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    // Made once, kept for the process.
    static BIO_METHOD* method() {
        static BIO_METHOD* const made = [] {
            const int index = BIO_get_new_index();
            BIO_METHOD* m = index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "forwarder tls stream");
            if (m && (BIO_meth_set_write(m, write) != 1 || BIO_meth_set_read(m, read) != 1 ||
                      BIO_meth_set_ctrl(m, ctrl) != 1 || BIO_meth_set_create(m, create) != 1)) {
                BIO_meth_free(m);
                m = nullptr;
            }
            return m;
        }();
        return made;
    }
};

TlsStream::TlsStream(const executor_type& executor, asio::ssl::context& ctx)
    : socket_(executor), in_(kReadSize), input_ready_(executor), output_done_(executor) {
    BIO_METHOD* method = TlsStreamBio::method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    ssl_ = bio ? SSL_new(ctx.native_handle()) : nullptr;
    if (!ssl_) {
        if (bio) BIO_free(bio);
        return;  // every operation fails (no_memory), and native_handle() is null
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    // A write is always taken whole, so OpenSSL never has to be called again with the same bytes.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() {
    if (ssl_) SSL_free(ssl_);
}

TlsStream::Attempt TlsStream::failed(int result) {
    const int error = SSL_get_error(ssl_, result);
    switch (error) {
        case SSL_ERROR_WANT_READ: return Attempt::need_input();
        case SSL_ERROR_ZERO_RETURN: return Attempt::fail(asio::error::eof);
        default: break;
    }
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        return Attempt::fail(std::error_code(static_cast<int>(code), asio::error::get_ssl_category()));
    }
    // The BIO never asks for a retry of a write and never reports the end of its input.
    return Attempt::fail(asio::ssl::error::unspecified_system_error);
}

TlsStream::Attempt TlsStream::try_handshake() {
    if (!ssl_) return Attempt::fail(asio::error::no_memory);
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        handshake_done_ = true;
        return Attempt::done();
    }
    return failed(r);
}

TlsStream::Attempt TlsStream::try_read(asio::mutable_buffer buffer, bool peek) {
    if (!ssl_) return Attempt::fail(asio::error::no_memory);
    if (buffer.size() == 0) return Attempt::done();
    // A read takes every record that has come, as far as the buffer goes: one call hands a
    // relay a batch of messages instead of one record's worth. What stops it after some bytes
    // (the wait for more input, the peer's close, a failure) comes again on the next call.
    auto* data = static_cast<unsigned char*>(buffer.data());
    std::size_t got = 0;
    int last = 0;
    do {
        ERR_clear_error();
        const int size = static_cast<int>(std::min<std::size_t>(buffer.size() - got, INT_MAX));
        last = peek ? SSL_peek(ssl_, data, size) : SSL_read(ssl_, data + got, size);
        if (last <= 0) break;
        got += static_cast<std::size_t>(last);
    } while (!peek && got < buffer.size() && (SSL_pending(ssl_) > 0 || in_end_ > in_begin_));
    if (write_awaits_read_) {
        write_awaits_read_ = false;
        input_ready_.cancel();
    }
    if (got == 0) return failed(last);
    ERR_clear_error();
    return Attempt::done(got);
}

TlsStream::Attempt TlsStream::try_write(std::span<const asio::const_buffer> buffers) {
    if (!ssl_) return Attempt::fail(asio::error::no_memory);
    // A renegotiation under way: see the header.
    if (handshake_done_ && SSL_in_init(ssl_)) return Attempt::await_read();
    // Each buffer makes records of its own; together they leave in one socket write. A buffer
    // that OpenSSL cannot take yet (it waits for the peer) ends the write with what was taken.
    std::size_t taken = 0;
    for (const asio::const_buffer& buffer : buffers) {
        if (taken == kMaxWrite) break;
        ERR_clear_error();
        const std::size_t size = std::min(buffer.size(), kMaxWrite - taken);
        const int r = SSL_write(ssl_, buffer.data(), static_cast<int>(size));
        if (r <= 0) {
            if (taken > 0) break;
            return failed(r);
        }
        taken += static_cast<std::size_t>(r);
        if (static_cast<std::size_t>(r) < buffer.size()) break;
    }
    return Attempt::done(taken);
}

void TlsStream::close(std::error_code& ec) {
    socket_.close(ec);
    input_ready_.cancel();
    output_done_.cancel();
}

void TlsStream::cancel() {
    cancelled_ = true;
    std::error_code ignored;
    socket_.cancel(ignored);
    input_ready_.cancel();
    output_done_.cancel();
}

asio::mutable_buffer TlsStream::input_space() {
    // OpenSSL asks for input only once it has taken all there was.
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    return asio::buffer(in_.data() + in_end_, in_.size() - in_end_);
}

std::error_code TlsStream::input_arrived(std::error_code ec, std::size_t n) {
    reading_ = false;
    input_ready_.cancel();
    in_end_ += n;
    if (ec == asio::error::eof && ssl_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
        return asio::ssl::error::stream_truncated;  // the socket ended without a close notification
    }
    return ec;
}

void TlsStream::begin_send() {
    sending_ = true;
    wire_.swap(out_);  // out_ takes the empty buffer and collects what is made meanwhile
}

void TlsStream::output_sent() {
    sending_ = false;
    if (wire_.size() < kReadSize && wire_.capacity() > kKeptRoom) std::vector<std::uint8_t>().swap(wire_);
    wire_.clear();
    output_done_.cancel();
}

}  // namespace qv::remote
