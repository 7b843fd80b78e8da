// The standalone test peers answer the real clients, so demos and end-to-end tests can use them.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "adapter/policy/policy_client.hpp"
#include "adapter/runtime/bridge.hpp"
#include "child_wait.hpp"
#include "tcp_server.hpp"

namespace {

// Starts `command` through sh, which prints its pid before exec; reads that pid and the port. A peer
// that prints nothing within 20 s leaves the port 0, and one that does not end on SIGTERM is killed.
struct Peer {
    explicit Peer(const std::string& command) {
        pipe = ::popen(("echo $$; exec " + command).c_str(), "r");
        if (!pipe) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string out;
        int lines = 0;
        while (lines < 2) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{::fileno(pipe), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[64];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            lines = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
        }
        std::istringstream in(out);
        in >> pid >> port;
    }
    ~Peer() {
        (void)qv::peers::stop_child(pid, std::chrono::seconds(5));
        if (pipe) ::pclose(pipe);
    }
    FILE* pipe = nullptr;
    int pid = 0;
    int port = 0;
};

}  // namespace

TEST(PeerPrograms, FakeBridgeServesTheLineProtocol) {
    Peer peer(std::string(QV_FAKE_BRIDGE_PATH) + " --port 0 --scenario normal --print-port");
    ASSERT_GT(peer.port, 0);
    qv::runtime::WorkspaceBridgeClient c("127.0.0.1:" + std::to_string(peer.port));
    auto created = qv::runtime::bridge_create_workspace(c, {"alpha", "allow", "demo-agent", {}, {}});
    ASSERT_TRUE(created) << qv::service_error_text(created.error());
    EXPECT_EQ(created->id, "alpha");
    EXPECT_EQ(qv::runtime::bridge_list_workspaces(c)->size(), 1u);
}

TEST(PeerPrograms, FakePolicyServesHttp) {
    Peer peer(std::string(QV_FAKE_POLICY_PATH) + " --port 0 --token tok --print-port");
    ASSERT_GT(peer.port, 0);
    auto client = qv::policy::new_policy_client("127.0.0.1:" + std::to_string(peer.port));
    ASSERT_TRUE(client);
    auto with = qv::policy::policy_client_with_token(*client, std::string("tok"));
    EXPECT_TRUE(qv::policy::policy_set_workspace_default(with, "alpha", true));
    EXPECT_EQ(qv::policy::policy_list_pending(qv::policy::policy_client_with_token(*client, std::string("bad"))).error(),
              qv::ServiceError::operator_token_mismatch());
}

TEST(PeerServer, TakesTensOfThousandsOfConnectionsOneAfterAnother) {
    // Every connection gets a thread of its own; a server that kept them all would run out of
    // threads long before the end.
    qv::peers::TcpServer server("127.0.0.1", 0, [](int fd) { qv::peers::TcpServer::write_all(fd, "x"); });
    int answered = 0;
    for (int i = 0; i < 40000; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char byte = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::recv(fd, &byte, 1, 0) == 1) ++answered;
        ::close(fd);
    }
    EXPECT_EQ(answered, 40000);
}
