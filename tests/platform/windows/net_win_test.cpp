/*
 * Exercises the platform's TCP client against real Winsock sockets on the local machine, and its
 * sorting of socket error codes. The connecting tests take a port from a Listener, turn it into an
 * address with resolve_host_port and open a TcpStream to it. What the peer then does decides the
 * outcome: it answers and closes, stays silent, or is gone before the connect. The last test opens
 * no socket and feeds error codes straight to the classifier.
 */
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <thread>

#include "platform/system/clock.hpp"
#include "platform/system/net.hpp"

namespace pf = qv::platform;
using namespace std::chrono_literals;

namespace {

// A loopback listener on a port of the system's choosing; `serve` handles one accepted connection.
class Listener {
public:
    Listener() {
        // Winsock must be started before the first socket call in the process, so this comes
        // before socket().
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Zeroing leaves sin_port at 0, which makes bind choose a free port; getsockname below
        // reads back which one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // From here the system completes connects into the backlog, so a client may connect before
        // accept_one is called.
        listen(s_, 4);
        int len = sizeof a;
        getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { closesocket(s_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }
    SOCKET accept_one() { return accept(s_, nullptr, nullptr); }

private:
    SOCKET s_;
    unsigned short port_ = 0;
};

pf::TcpStream connect_to(const std::string& address) {
    auto addrs = pf::resolve_host_port(address);
    // A failed expectation does not stop the helper; with an empty list, at(0) then throws and the
    // test fails there.
    EXPECT_FALSE(addrs.empty()) << address;
    auto s = pf::TcpStream::connect(addrs.at(0), 2s);
    EXPECT_TRUE(s.has_value()) << address;
    return std::move(*s);
}

}  // namespace

TEST(WindowsNet, RequestAndAnswerOverLoopback) {
    Listener l;
    std::thread server([&] {
        SOCKET c = l.accept_one();
        char buf[64];
        int n = recv(c, buf, sizeof buf, 0);
        // A closed connection (0) or an error (-1) from recv counts as no bytes, giving the reply
        // "got ".
        std::string reply = "got " + std::string(buf, n > 0 ? n : 0);
        send(c, reply.data(), static_cast<int>(reply.size()), 0);
        // Closing ends the stream, which is what lets the client's read_to_end finish.
        closesocket(c);
    });
    auto s = connect_to(l.address());
    ASSERT_TRUE(s.set_read_timeout(5s));
    ASSERT_TRUE(s.set_write_timeout(5s));
    ASSERT_TRUE(s.write_all("ping"));
    std::string answer;
    EXPECT_TRUE(s.read_to_end(answer, 1 << 20));
    server.join();
    EXPECT_EQ(answer, "got ping");
}

TEST(WindowsNet, ReadTimeOutEndsTheRead) {
    Listener l;
    auto s = connect_to("localhost:" + std::to_string(l.port()));
    SOCKET held = l.accept_one();  // accepted, never answered
    // Installed only once the connection stands, so that the scaling covers the read alone.
    pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.01));
    ASSERT_TRUE(s.set_read_timeout(20s));  // 200 ms of real time
    std::string answer;
    EXPECT_FALSE(s.read_to_end(answer, 1 << 20));
    closesocket(held);
}

TEST(WindowsNet, RefusedAndForeignAddressesDoNotConnect) {
    unsigned short closed_port;
    {
        Listener l;
        // The listener closes at the end of this block, leaving a port number where nothing
        // listens.
        closed_port = l.port();
    }
    auto refused = pf::resolve_host_port("127.0.0.1:" + std::to_string(closed_port));
    ASSERT_FALSE(refused.empty());
    EXPECT_FALSE(pf::TcpStream::connect(refused[0], 2s).has_value());
    // Resolved, but not loopback: refused before any connect is tried.
    auto foreign = pf::resolve_host_port("192.0.2.1:80");
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_FALSE(pf::is_loopback(foreign[0]));
    EXPECT_FALSE(pf::TcpStream::connect(foreign[0], 2s).has_value());
    // Only resolved and classified, never connected to, so the machine needs no listener there.
    auto v6 = pf::resolve_host_port("[::1]:80");
    ASSERT_FALSE(v6.empty());
    EXPECT_TRUE(pf::is_loopback(v6[0]));
}

TEST(WindowsNet, SocketShortagesOfDescriptorsBuffersAndMemory) {
    struct Case {
        const char* name;
        int error;
        bool shortage;
    };
    const Case cases[] = {
        {"process out of sockets", WSAEMFILE, true},
        {"no buffer space", WSAENOBUFS, true},
        {"not enough memory", WSA_NOT_ENOUGH_MEMORY, true},
        {"out of memory", ERROR_OUTOFMEMORY, true},
        {"not a socket", WSAENOTSOCK, false},
        {"connection aborted", WSAECONNABORTED, false},
        {"invalid argument", WSAEINVAL, false},
        {"no error", 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::is_socket_resource_shortage(c.error), c.shortage) << c.name;
}
