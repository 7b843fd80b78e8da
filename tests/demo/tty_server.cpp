/*
 * Serves a pretend terminal on a loopback port: a browser gets a page with a script, and the
 * script's WebSocket gets an echoing prompt with no shell behind it. One thread accepts
 * connections and gives each its own worker, which reads the HTTP head, answers a plain request or
 * upgrades, then loops over frames. Inside the frames, the first payload byte is a message type,
 * '0' for terminal data in both directions. The open descriptors are shared under mu_, so that
 * closing sessions or destroying the server can shut them down and wake workers blocked in a read.
 */
#include "tty_server.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "loopback.hpp"

namespace qv::demo {

namespace {

// Loops because recv may deliver less than asked for. False covers the peer's end, an error and a
// shutdown from another thread alike, and the callers then drop the connection.
bool read_exact(int fd, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Builds one unmasked, final WebSocket frame. The length takes the shortest of three forms, high
// byte first: 5 bytes give the single byte 5, while 300 bytes give 126, 0x01, 0x2c.
std::string frame(unsigned char opcode, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        out.push_back(126);
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
        out.push_back(127);
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((payload.size() >> s) & 0xff));
    }
    return out + payload;
}

// The page's script shows a message only when its first byte is '0', so terminal text has to pass
// through here and not straight to frame().
std::string output(const std::string& text) { return frame(0x2, "0" + text); }

// The page a browser gets at the terminal's address: a plain terminal on the same port's "tty"
// WebSocket, as a runtime's terminal serves one. The script comes from the same origin, so the page's
// policy admits no inline script.
constexpr const char* kTerminalPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Quarnvale demo terminal</title>
<style>
  body { margin: 0; background: #101318; color: #d8dee9; font: 14px/1.4 ui-monospace, Menlo, Consolas, monospace; }
  #screen { margin: 0; padding: 12px; min-height: 100vh; box-sizing: border-box; white-space: pre-wrap; word-break: break-all; outline: none; }
</style>
<script src="/terminal.js" defer></script>
</head>
<body>
<pre id="screen" tabindex="0" aria-label="Terminal"></pre>
</body>
</html>
)";

// Output is shown as text: line ends, backspace and the cursor return handled, other control
// sequences left out. Keys go out as input frames.
constexpr const char* kTerminalScript = R"(
"use strict";
const screen = document.getElementById("screen");
const encoder = new TextEncoder();
const decoder = new TextDecoder();
let text = "";
const frame = (type, payload) => {
  const body = encoder.encode(payload);
  const out = new Uint8Array(body.length + 1);
  out[0] = type.charCodeAt(0);
  out.set(body, 1);
  return out;
};
const show = (chunk) => {
  chunk = chunk.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "");
  for (const c of chunk) {
    if (c === "\b") {
      if (text.length > 0 && !text.endsWith("\n")) text = text.slice(0, -1);
    } else if (c === "\n" || c >= " ") {
      text += c;
    }
  }
  screen.textContent = text + "\u2588";
  window.scrollTo(0, document.body.scrollHeight);
};
const socket = new WebSocket("ws://" + location.host + "/", ["tty"]);
socket.binaryType = "arraybuffer";
socket.onopen = () => socket.send(frame("{", JSON.stringify({ columns: 80, rows: 24 })));
socket.onmessage = (event) => {
  const bytes = new Uint8Array(event.data);
  if (bytes.length === 0) return;
  const payload = decoder.decode(bytes.subarray(1));
  if (bytes[0] === 0x30) show(payload);
  else if (bytes[0] === 0x31) document.title = payload;
};
socket.onclose = () => show("\n[the terminal session has ended]\n");
const send = (data) => {
  if (socket.readyState === WebSocket.OPEN) socket.send(frame("0", data));
};
document.addEventListener("keydown", (event) => {
  if (event.metaKey || event.altKey) return;
  let data = null;
  if (event.key === "Enter") data = "\r";
  else if (event.key === "Backspace") data = "\x7f";
  else if (event.key === "Tab") data = "\t";
  else if (event.ctrlKey && event.key.length === 1) data = String.fromCharCode(event.key.toUpperCase().charCodeAt(0) & 0x1f);
  else if (!event.ctrlKey && event.key.length === 1) data = event.key;
  if (data === null) return;
  event.preventDefault();
  send(data);
});
document.addEventListener("paste", (event) => {
  event.preventDefault();
  send(event.clipboardData.getData("text"));
});
screen.focus();
)";

// Content-Length counts the body's bytes, and the connection closes after the answer, so a worker
// handles one plain request at most. An empty policy leaves its header out.
std::string http_answer(const char* status, const char* type, const std::string& body, const std::string& policy) {
    std::string head = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    if (!policy.empty()) head += "Content-Security-Policy: " + policy + "\r\n";
    return head + "Connection: close\r\n\r\n" + body;
}

// "GET /x HTTP/1.1" -> {"GET", "/x"}.
std::pair<std::string, std::string> request_line(const std::string& head) {
    const auto sp1 = head.find(' ');
    const auto sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
    // A line without two spaces yields two empty strings, which serve() then answers with 405, as
    // the method is not GET.
    if (sp2 == std::string::npos) return {};
    return {head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1)};
}

// Only the head is lowercased, so `name` must be given in lowercase. The value is cut from the
// original head at the same offsets, because its case matters: the WebSocket key is base64. A
// missing header and a blank one both return "".
std::string header_value(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string key = "\r\n" + name + ":";
    auto pos = lower.find(key);
    if (pos == std::string::npos) return "";
    pos += key.size();
    auto end = head.find("\r\n", pos);
    std::string v = head.substr(pos, end - pos);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return v;
}

}  // namespace

// The handshake proof of the WebSocket standard: SHA-1 over the client's key and a fixed GUID, in
// base64. The 20 digest bytes become 28 characters and a terminating NUL, well within the buffer.
std::string websocket_accept(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    return reinterpret_cast<char*>(b64);
}

// When the port cannot be had, no thread starts and the object stays idle; the destructor copes
// with that state.
TtyServer::TtyServer(std::uint16_t port, std::string greeting) : port_(port), greeting_(std::move(greeting)) {
    fd_ = listen_on_loopback(port);
    if (fd_ < 0) return;
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Joining the acceptor first means no client or worker can be added afterwards;
// the shutdowns then wake workers blocked in recv. The workers are joined with mu_ released, since
// each needs it to take its descriptor out of clients_.
TtyServer::~TtyServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mu_);
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    if (fd_ >= 0) ::close(fd_);
}

void TtyServer::close_sessions() {
    std::lock_guard lock(mu_);
    for (int c : clients_) {
        // The payload is the close status 1000 (0x03e8), a normal end. The shutdown after it makes
        // the worker's next read fail, and the worker itself closes the descriptor.
        send_all(c, frame(0x8, std::string("\x03\xe8", 2)));
        ::shutdown(c, SHUT_RDWR);
    }
}

void TtyServer::accept_loop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The timeout lets the loop look at stop_ about every 100 ms even when nobody connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Held until the worker is stored, so a worker that finishes at once still waits to erase
        // its descriptor until the insert is done.
        std::lock_guard lock(mu_);
        clients_.insert(c);
        workers_.emplace_back([this, c] {
            serve(c);
            std::lock_guard inner(mu_);
            // Erased and closed under one lock: otherwise the number could be reused by another
            // socket while still listed, and a shutdown would hit the wrong one.
            clients_.erase(c);
            ::close(c);
        });
    }
}

void TtyServer::serve(int fd) {
    std::string head;
    char ch;
    while (head.size() < 16384 && !head.ends_with("\r\n\r\n")) {
        // One byte at a time, so that nothing after the blank line is consumed; those bytes would
        // already belong to the first frame.
        if (::recv(fd, &ch, 1, 0) != 1) return;
        head.push_back(ch);
    }
    const std::string key = header_value(head, "sec-websocket-key");
    if (header_value(head, "upgrade").empty()) {
        // A browser at the terminal's address gets the terminal page.
        const auto [method, path] = request_line(head);
        const std::string policy = "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src ws://" +
                                   std::string("127.0.0.1:") + std::to_string(port_) + " ws://localhost:" +
                                   std::to_string(port_);
        if (method != "GET") {
            send_all(fd, http_answer("405 Method Not Allowed", "text/plain; charset=utf-8", "GET only\n", ""));
        } else if (path == "/") {
            send_all(fd, http_answer("200 OK", "text/html; charset=utf-8", kTerminalPage, policy));
        } else if (path == "/terminal.js") {
            send_all(fd, http_answer("200 OK", "text/javascript; charset=utf-8", kTerminalScript, ""));
        } else {
            send_all(fd, http_answer("404 Not Found", "text/plain; charset=utf-8", "not found\n", ""));
        }
        return;
    }
    if (key.empty()) {
        send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n";
    // The subprotocol is confirmed only if the client offered it, since a browser fails a
    // connection whose answer names one it did not ask for.
    if (header_value(head, "sec-websocket-protocol").find("tty") != std::string::npos) {
        answer += "Sec-WebSocket-Protocol: tty\r\n";
    }
    if (!send_all(fd, answer + "\r\n")) return;
    // Type '1' sets the page's title.
    send_all(fd, frame(0x2, "1demo terminal"));
    send_all(fd, output(greeting_ + "\r\n$ "));

    std::string line;
    std::string message;
    while (!stop_) {
        unsigned char h[2];
        if (!read_exact(fd, h, 2)) return;
        const bool fin = h[0] & 0x80;
        const unsigned opcode = h[0] & 0x0f;
        std::uint64_t len = h[1] & 0x7f;
        if (len == 126) {
            unsigned char e[2];
            if (!read_exact(fd, e, 2)) return;
            len = (e[0] << 8) | e[1];
        } else if (len == 127) {
            unsigned char e[8];
            if (!read_exact(fd, e, 8)) return;
            len = 0;
            for (unsigned char b : e) len = (len << 8) | b;
        }
        // Checked before the payload is allocated, as the length is whatever the peer claims; a
        // frame may carry up to 1 MiB.
        if (len > (1u << 20)) return;
        // Stays zero for an unmasked frame, so the XOR below leaves its payload as it is.
        unsigned char mask[4] = {0, 0, 0, 0};
        if ((h[1] & 0x80) && !read_exact(fd, mask, 4)) return;
        std::string payload(len, '\0');
        if (len > 0 && !read_exact(fd, reinterpret_cast<unsigned char*>(payload.data()), len)) return;
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);

        // Control frames are handled before `message` is touched, so a ping between two fragments
        // does not disturb the message being assembled. A close is answered with its own status
        // code, or with an empty payload if it had none.
        if (opcode == 0x8) {
            send_all(fd, frame(0x8, payload.substr(0, 2)));
            return;
        }
        if (opcode == 0x9) {
            send_all(fd, frame(0xA, payload));
            continue;
        }
        if (opcode == 0xA) continue;
        message += payload;
        if (!fin) continue;
        std::string m;
        m.swap(message);
        if (m.size() < 1 || m.front() != '0') continue;  // sizes and unknown types change nothing here
        std::string echo;
        for (std::size_t i = 1; i < m.size(); ++i) {
            const char c = m[i];
            if (c == '\r' || c == '\n') {
                // With "ls" typed, Enter sends a line end, "echo: ls", another line end and a new
                // prompt; on an empty line only the line end and the prompt.
                echo += "\r\n" + (line.empty() ? std::string() : "echo: " + line + "\r\n") + "$ ";
                line.clear();
            } else if (c == 0x03) {
                echo += "^C\r\n$ ";
                line.clear();
            } else if (c == 0x7f || c == 0x08) {
                // On an empty line nothing is sent, which keeps the prompt from being rubbed out.
                if (!line.empty()) {
                    line.pop_back();
                    // Step back, overwrite with a space, step back again. In the page's script
                    // "ab" becomes "a", then "a ", then "a".
                    echo += "\b \b";
                }
            } else {
                // `line` outlives the message, because the page sends each key as a message of its
                // own.
                line.push_back(c);
                echo.push_back(c);
            }
        }
        if (!echo.empty() && !send_all(fd, output(echo))) return;
    }
}

}  // namespace qv::demo
