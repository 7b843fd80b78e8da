// The pure checks of a tunnel connection: the gateway's 101 answer, the TLS server name and
// which accept failures a listener outlives.
#include "adapter/remote/tunnel.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv::remote {
namespace {

// Every case passes this same expected value, so only the head varies; the check is given no key
// and can only compare text.
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The status line is matched with its case and version, so "http/1.1" and "HTTP/1.0" fail. Header
// names are looser: any case, blanks around name and value, and a bare line feed as line end all
// pass. A wrong accept header followed by the right one is still refused, as the search stops at
// the first.
TEST(UpgradeResponseCheck, StatusLineThenTheFirstAcceptHeaderDecides) {
    // Carries its own line end, so a case adds just one more to close the head.
    const std::string good = std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\n";
    struct Case {
        std::string head;
        bool accepted;
    };
    const Case cases[] = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" + good + "\r\n", true},
        {"HTTP/1.1 101\r\n" + good + "\r\n", true},  // the reason phrase is not looked at
        {std::string("HTTP/1.1 101 Switching Protocols\r\n  SEC-WEBSOCKET-ACCEPT \t:  ") + kAccept + " \r\n\r\n", true},
        {"HTTP/1.1 101 Switching Protocols\n" + good + "\n", true},
        {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: wrong\r\n" + good + "\r\n", false},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\n" + good + "\r\n", false},
        {"HTTP/1.0 101 Switching Protocols\r\n" + good + "\r\n", false},
        {"http/1.1 101 Switching Protocols\r\n" + good + "\r\n", false},
        {std::string("HTTP/1.1 101 Sec-WebSocket-Accept: ") + kAccept, false},  // no line feed at all
        {std::string("HTTP/1.1 101\r\nSec-WebSocket-Accept: ") + kAccept + "x\r\n\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_upgrade_response(c.head, kAccept), c.accepted) << c.head;
}

// Brackets come off an IPv6 address and are refused around anything else. A trailing dot and
// underscores stay as written. A label of 64 characters is one over the DNS limit of 63, and
// "1.2.3" is refused although each label alone has legal characters.
TEST(TlsServerName, DnsNamesAndAddressesOnly) {
    struct Case {
        std::string host;
        // Null means refused; an empty string returned instead would not compare equal to it.
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"gateway.example", "gateway.example"},
        {"gw-1.internal_zone.example.", "gw-1.internal_zone.example."},
        {"localhost", "localhost"},
        {"192.168.1.20", "192.168.1.20"},
        {"[::1]", "::1"},
        {"[fe80::1:2]", "fe80::1:2"},
        {"::1", "::1"},
        {"", std::nullopt},
        {"bad host", std::nullopt},
        {"bang!name", std::nullopt},
        {"-lead.example", std::nullopt},
        {"trail-.example", std::nullopt},
        {"a..b", std::nullopt},
        {"1.2.3", std::nullopt},
        {"[gateway.example]", std::nullopt},
        {"[192.168.1.20]", std::nullopt},
        {std::string(64, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tls_server_name(c.host), c.name) << c.host;
}

// The category counts as well as the number: EMFILE under asio's misc category must not pass,
// though the same number from the system means no descriptors are left.
TEST(AcceptFailure, ShortagesOfDescriptorsBuffersAndMemoryPass) {
    struct Case {
        const char* name;
        std::error_code ec;
        bool shortage;
    };
    const Case cases[] = {
        {"process out of descriptors", asio::error::no_descriptors, true},
#ifdef _WIN32
        {"system out of socket memory", std::error_code(WSA_NOT_ENOUGH_MEMORY, asio::error::get_system_category()), true},
#else
        {"system out of descriptors", std::error_code(ENFILE, asio::error::get_system_category()), true},
#endif
        {"no buffer space", asio::error::no_buffer_space, true},
        {"no memory", asio::error::no_memory, true},
        {"listener closed", asio::error::bad_descriptor, false},
        {"operation aborted", asio::error::operation_aborted, false},
        {"invalid argument", asio::error::invalid_argument, false},
        {"same number, another category", std::error_code(EMFILE, asio::error::get_misc_category()), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_resource_shortage(c.ec), c.shortage) << c.name;
}

}  // namespace
}  // namespace qv::remote
