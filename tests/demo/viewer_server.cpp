#include "viewer_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.hpp"

namespace qv::demo {

namespace {

std::string html_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string page_of(const std::string& silo_id) {
    const std::string id = html_escaped(silo_id);
    return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Viewer of silo " + id +
           " (Quarnvale demo)</title>\n<style>\n"
           "  body { margin: 0; min-height: 100vh; display: grid; place-items: center; background: #101318;"
           " color: #d8dee9; font: 16px/1.5 system-ui, sans-serif; }\n"
           "  main { max-width: 36em; padding: 2em; }\n  code { color: #27f5f0; }\n</style>\n</head>\n<body>\n<main>\n"
           "<h1>Viewer of silo <code>" + id + "</code></h1>\n"
           "<p>This is the browser viewer address of the silo in the Quarnvale demo runtime. A real runtime "
           "shows the browser desktop of the silo here; the demo runs no browser inside its silos, so this "
           "page stands in for it.</p>\n</main>\n</body>\n</html>\n";
}

std::string answer(const char* status, const std::string& type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; style-src 'unsafe-inline'"
           "\r\nConnection: close\r\n\r\n" + body;
}


}  // namespace

ViewerServer::ViewerServer(std::uint16_t port, std::string silo_id) : page_(page_of(silo_id)) {
    fd_ = listen_on_loopback(port);
    if (fd_ < 0) return;
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { serve(); });
}

ViewerServer::~ViewerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

// One request at a time, each read within a deadline: a page of a few hundred bytes needs no more.
void ViewerServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        timeval limit{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        char buf[1024];
        while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end == std::string::npos ? 0 : line_end);
        if (line.rfind("GET /vnc.html ", 0) == 0 || line.rfind("GET / ", 0) == 0) {
            send_all(c, answer("200 OK", "text/html; charset=utf-8", page_));
        } else if (line.rfind("GET ", 0) == 0) {
            send_all(c, answer("404 Not Found", "text/plain; charset=utf-8", "not found\n"));
        } else {
            send_all(c, answer("405 Method Not Allowed", "text/plain; charset=utf-8", "GET only\n"));
        }
        ::close(c);
    }
}

}  // namespace qv::demo
