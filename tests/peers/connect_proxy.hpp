#pragma once
// A small HTTP CONNECT proxy on loopback for the gateway client's proxy tests: answers each
// CONNECT to a 127.0.0.0/8 target with "200 Connection established" and relays both ways until
// either side closes; any other request or target gets 403 and the connection is closed.
//
//   qv::peers::ConnectProxy proxy;
//   setenv("HTTPS_PROXY", proxy.url().c_str(), 1);      // "http://127.0.0.1:<port>"
//   ... proxy.tunnels() == 1
#include <atomic>
#include <string>

#include "tcp_server.hpp"

namespace qv::peers {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    // CONNECT requests answered with 200 so far.
    int tunnels() const { return tunnels_.load(); }

private:
    void serve(int fd);

    std::atomic<int> tunnels_{0};
    TcpServer server_;
};

}  // namespace qv::peers
