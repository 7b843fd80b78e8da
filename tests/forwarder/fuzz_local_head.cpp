// Fuzz entry: any bytes as what a local client sends the forwarder before its upgrade is answered.
// Byte 0, bits 0-1: how the stream ends after the rest (0: end of stream, 1: a reset connection,
// 2: a TLS stream cut short, 3: a clean end that reads as zero bytes).
//
// The head reader takes exactly the bytes up to the first blank line, or the whole stream, or the
// size limit, and never a byte more. The upgrade check answers every head with a fixed refusal or
// accepts a well-formed upgrade from an allowed origin, whose 101 answer the forwarder's own
// check of a gateway's answer takes; a head that passes that check starts with a 101 status line.
#include <asio.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/remote/forwarder_io.hpp"
#include "adapter/remote/tunnel.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"
#include "ws/handshake.hpp"

namespace qv::fuzzing {

namespace {

using remote::Tcp;

// A stream over fixed bytes whose reads complete on the loop, then end as told.
struct ScriptedStream {
    asio::any_io_executor executor;
    std::string_view input;
    std::size_t taken = 0;
    std::error_code end;

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                std::error_code ec;
                std::size_t n = 0;
                if (taken < input.size()) {
                    n = asio::buffer_copy(into, asio::buffer(input.substr(taken)));
                    taken += n;
                } else {
                    ec = end;
                }
                asio::post(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }
};

std::error_code stream_end(std::uint8_t control) {
    switch (control & 3) {
        case 0: return asio::error::eof;
        case 1: return asio::error::connection_reset;
        case 2: return asio::ssl::error::stream_truncated;
        default: return {};
    }
}

// The accept value that a head passed to the upstream check is compared with.
constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

}  // namespace

int local_head(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static asio::io_context loop;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    ScriptedStream stream{loop.get_executor(), input, 0, stream_end(data[0])};
    Tcp::socket socket(loop);

    std::optional<remote::StreamResult<std::string>> read;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> { read = co_await remote::read_http_head(stream, socket, remote::kLocalHeadTimeout); },
        asio::detached);
    loop.restart();
    loop.run();
    check(read.has_value(), "the head reader finishes on a stream that ends");

    // What the reader must have taken: up to the first blank line, within the limit.
    const std::size_t terminator = input.find("\r\n\r\n");
    std::size_t expected = std::min(input.size(), remote::kHeadLimit);
    if (terminator != std::string_view::npos) expected = std::min(expected, terminator + 4);
    if (!*read) {
        check((data[0] & 3) == 1 && stream.taken == input.size() && input.size() < remote::kHeadLimit &&
                  terminator == std::string_view::npos,
              "only a connection that fails before the head is complete fails the read");
        check(read->error().kind == remote::StreamError::Kind::Io, "a failed read is an I/O error");
    } else {
        check(**read == input.substr(0, expected), "the head is the stream's start up to its blank line or limit");
        check(stream.taken == expected, "nothing past the head is taken from the stream");
    }

    const std::string head = *read ? **read : std::string();
    auto upgrade = remote::check_local_upgrade(head);
    if (!upgrade) {
        check(upgrade.error() == remote::kAnswer400 || upgrade.error() == remote::kAnswer426, "a refusal is a fixed answer");
        if (!remote::forwarder_detail::ends_head(head)) check(upgrade.error() == remote::kAnswer400, "an unfinished head is a bad request");
    } else {
        const std::string text = platform::utf8_lossy(head);
        auto request = channel::parse_upgrade_request(text);
        check(request && request->key == upgrade->key && !upgrade->key.empty(), "an accepted head is an upgrade with its key");
        check(remote::local_origin_allowed(text), "an accepted head names no other origin");
        if (auto accept = channel::websocket_accept_key(upgrade->key)) {
            const std::string answer = channel::format_upgrade_response(
                *accept, upgrade->confirm_tty ? remote::kTerminalSubprotocol : std::string_view());
            check(remote::forwarder_detail::ends_head(answer) && remote::check_upgrade_response(answer, *accept),
                  "the forwarder's 101 answer passes its own check of an upgrade answer");
        }
    }
    if (remote::check_upgrade_response(platform::utf8_lossy(head), kSampleAccept)) {
        check(head.rfind("HTTP/1.1 101", 0) == 0, "an upgrade answer that passes starts with a 101 status line");
    }
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::local_head)
