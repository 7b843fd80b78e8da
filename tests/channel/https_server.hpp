// A scripted HTTPS server for the TLS and gateway client tests: every connection runs on its own
// thread and is handed to the test's handler, which reads the request and writes whatever bytes
// the case needs (a short body, a stalled body, a redirect, nothing at all). It keeps connections
// open and would resume sessions, so that a client that reused either is seen doing so.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::channel::testing {

struct HttpRequest {
    std::string head;  // request line and headers, up to the blank line
    std::string body;
    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    // The value of a header (name compared without case), empty when absent.
    std::string header(std::string_view name) const;
};

class Connection {
public:
    explicit Connection(asio::ssl::stream<asio::ip::tcp::socket>& s) : s_(s) {}
    // The next request (by Content-Length), nullopt when the client went away.
    std::optional<HttpRequest> read_request();
    bool write(std::string_view bytes);
    // Blocks until the client closes or drops the connection.
    void wait_closed();

private:
    asio::ssl::stream<asio::ip::tcp::socket>& s_;
    std::string buffer_;
};

class HttpsServer {
public:
    using Handler = std::function<void(Connection&)>;
    // `cert_pem` and `key_pem`: the server's certificate chain and key.
    HttpsServer(const std::string& cert_pem, const std::string& key_pem, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    unsigned short port() const { return port_; }
    int connections() const { return connections_.load(); }
    int full_handshakes() const { return full_.load(); }
    int resumed_handshakes() const { return resumed_.load(); }

    // A handler that answers every request with `response`, recording the requests.
    static Handler answer(std::string response, std::vector<HttpRequest>* seen = nullptr, std::mutex* mu = nullptr);

private:
    void accept_loop();

    asio::io_context io_;
    asio::ssl::context ctx_;
    asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> full_{0};
    std::atomic<int> resumed_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::set<asio::ip::tcp::socket::native_handle_type> open_;  // sockets of the connections being served, under mu_
};

// "HTTP/1.1 <status> X\r\nContent-Length: <n>\r\n<extra>\r\n<body>".
std::string http_response(int status, std::string_view body, std::string_view extra_headers = "");

}  // namespace qv::channel::testing
