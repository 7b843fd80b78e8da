// The standalone test peers answer the real clients, so demos and end-to-end tests can use them.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "adapter/policy/policy_client.hpp"
#include "adapter/runtime/bridge.hpp"
#include "tcp_server.hpp"

namespace {

// Starts `command` through sh, which prints its pid before exec; reads that pid and the port.
struct Peer {
    explicit Peer(const std::string& command) {
        pipe = ::popen(("echo $$; exec " + command).c_str(), "r");
        char line[64];
        if (pipe && std::fgets(line, sizeof line, pipe)) pid = std::stoi(line);
        if (pipe && std::fgets(line, sizeof line, pipe)) port = std::stoi(line);
    }
    ~Peer() {
        if (pid > 0) ::kill(pid, SIGTERM);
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
