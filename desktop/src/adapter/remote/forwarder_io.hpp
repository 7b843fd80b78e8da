#pragma once
// The forwarder's stream routines, as Asio coroutines on a connection's loop: reading an
// HTTP head byte by byte, opening the upstream TLS connection, and writing a whole buffer
// under a time-out. Every time-out is measured on the process-wide clock (forwarder_clock.hpp).
//
//   auto head = co_await read_http_head(socket, socket, kHeadTimeout);
//   if (!head || !head->ends_with("\r\n\r\n")) ...;          // failed, timed out or unfinished
//   auto tls = co_await connect_upstream_tls(ctx, "gateway.example", "gateway.example:8443", 10s);
//   co_await timed_write_all(socket, answer, 2s);
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapter/records/expected.hpp"
#include "adapter/remote/forwarder_clock.hpp"
#include "adapter/remote/tls_stream.hpp"

namespace qv::remote {

using Tcp = asio::ip::tcp;

inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kHeadInitialRoom = 1024;

struct StreamError {
    // Shortage: the system had no descriptor, buffer or memory for a socket.
    enum class Kind { Io, TimedOut, WriteZero, InvalidInput, Shortage };
    Kind kind = Kind::Io;
    std::string text;
};

template <class T>
using StreamResult = Expected<T, StreamError>;

namespace forwarder_detail {
inline bool ends_head(const std::string& s) { return s.size() >= 4 && s.compare(s.size() - 4, 4, "\r\n\r\n") == 0; }
inline StreamError io_error(const std::error_code& ec) { return {StreamError::Kind::Io, ec.message()}; }
inline StreamError timed_out() { return {StreamError::Kind::TimedOut, "timed out"}; }
inline bool is_eof(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}
}  // namespace forwarder_detail

// Reads one byte per read until the last four bytes read are CR LF CR LF, the stream ends or
// kHeadLimit bytes are held, all within `limit`; never takes a byte past the terminator.
// `socket` is the stream's lowest layer, cancelled on expiry.
template <class Stream>
asio::awaitable<StreamResult<std::string>> read_http_head(Stream& stream, Tcp::socket& socket,
                                                          platform::Duration limit) {
    using namespace forwarder_detail;
    Deadline deadline(co_await asio::this_coro::executor, limit, [&socket] {
        std::error_code ignored;
        socket.cancel(ignored);
    });
    std::string head;
    head.reserve(kHeadInitialRoom);
    char c = 0;
    while (head.size() < kHeadLimit && !ends_head(head)) {
        std::error_code ec;
        std::size_t n = co_await stream.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
        if (deadline.expired()) co_return unexpected(timed_out());
        if (n == 1) {
            head.push_back(c);
            continue;
        }
        if (!ec || is_eof(ec)) break;  // the stream ended: the caller sees no terminator
        co_return unexpected(io_error(ec));
    }
    co_return head;
}

// Writes all of `data`, in as many writes as it takes, within `limit`. A write that takes no
// byte is a write-zero failure.
asio::awaitable<StreamResult<void>> timed_write_all(Tcp::socket& socket, std::string_view data,
                                                    platform::Duration limit);

// How a gateway's host name is looked up: a blocking call with the addresses found or the
// failure. Each lookup runs on a thread of its own, never on the forwarder's, so that a lookup
// that hangs holds up no other; tunnels to one name join the lookup under way for it, however
// long it hangs, and wait up to their own limit. The caller may have stopped waiting by the time
// it returns (its time limit passed), which costs it nothing but its limit. A lookup that throws
// fails like one that finds nothing.
using NameLookup = std::function<StreamResult<std::vector<Tcp::endpoint>>(const std::string& host,
                                                                          const std::string& port)>;
// Makes `lookup` the process's (a test's stand-in) and returns the one it replaces; an empty
// one restores the system's.
NameLookup install_name_lookup(NameLookup lookup);
// Lookup threads under way at once, one per name at most: past this, a lookup of one more name
// fails at once ("name lookup not started: too many lookups under way").
inline constexpr std::size_t kLookupThreadLimit = 16;
// How many lookup threads have not ended yet.
std::size_t lookups_under_way();
// A lookup thread's stack: the system's resolver needs a few pages of what a default stack reserves.
inline constexpr std::size_t kLookupStackSize = std::size_t{256} << 10;

// Whether a socket call's failure (an accept, a socket made) is a shortage of descriptors (of the
// process or the system), buffers or memory, in its POSIX or Winsock form: one that passes as
// connections end, and after which a listener is still good.
bool is_resource_shortage(const std::error_code& ec);

// Connects to `address` ("host:port"; a literal address, else a name looked up with the
// installed lookup, each resolved address tried in turn) and runs the TLS client handshake with
// `ctx` and `server_name` (sent as SNI unless it is an IP address), the whole, lookup included,
// within `limit`; when the system has no descriptor for the socket, the failure is a Shortage.
// The texts must outlive the wait, and the loop of the calling coroutine must
// outlive a lookup that it started, which hands its outcome back there.
asio::awaitable<StreamResult<std::unique_ptr<TlsStream>>> connect_upstream_tls(asio::ssl::context& ctx,
                                                                               std::string_view server_name,
                                                                               std::string_view address,
                                                                               platform::Duration limit);

}  // namespace qv::remote
