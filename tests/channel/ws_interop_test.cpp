// The codec and handshake against an independent WebSocket implementation (the npm package `ws`).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "support.hpp"
#include "ws/codec.hpp"
#include "ws/handshake.hpp"

#ifndef QV_NODE_PEER_DIR
#error "QV_NODE_PEER_DIR must name the folder of ws_peer.js"
#endif

namespace qv::channel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Socket = tcp::socket;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads an HTTP head one byte at a time, so nothing after it is consumed.
std::string read_head(Socket& s) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && head.size() < 16384) {
    std::error_code ec;
    if (asio::read(s, asio::buffer(&c, 1), ec) != 1) break;
    head += c;
  }
  return head;
}

std::string peer_script() { return std::string(QV_NODE_PEER_DIR) + "/ws_peer.js"; }

void require_node() {
  struct stat st {};
  ASSERT_FALSE(testing::find_on_path("node").empty()) << "node is not on PATH";
  ASSERT_EQ(stat((std::string(QV_NODE_PEER_DIR) + "/node_modules/ws/package.json").c_str(), &st), 0)
      << "the ws package is missing: run npm ci in " << QV_NODE_PEER_DIR;
}

template <typename Reader>
WsMessage next(Reader& reader) {
  auto r = reader.read_message();
  if (!r) {
    ADD_FAILURE() << channel_fault_text(r.error());
    return WsClose{};
  }
  if (!*r) {
    ADD_FAILURE() << "stream ended";
    return WsClose{};
  }
  return std::move(**r);
}

TEST(WsInterop, OurClientAgainstWsServer) {
  require_node();
  testing::Subprocess node({"node", peer_script(), "server"});
  ASSERT_TRUE(node.started());
  auto line = node.read_line(60000);
  ASSERT_TRUE(line && line->starts_with("PORT ")) << line.value_or("<no output>");
  auto port = static_cast<unsigned short>(std::stoi(line->substr(5)));

  asio::io_context io;
  Socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A server that stops answering ends the reads below instead of holding them for good.
  testing::Deadline deadline(30s, [&] { testing::unblock(sock.native_handle()); });
  std::string key = new_websocket_key();
  asio::write(sock, asio::buffer(format_upgrade_request("127.0.0.1", "/peer?x=1", key)));
  std::string head = read_head(sock);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: " + *websocket_accept_key(key) + "\r\n"), std::string::npos) << head;

  WsReader<Socket&> reader(sock, WsRole::Client);
  WsWriter<Socket&> writer(sock, WsRole::Client);

  ASSERT_TRUE(writer.write_text("hello"));
  EXPECT_EQ(next(reader), WsMessage{WsText{"hello"}});

  Bytes big(70000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(writer.write_binary(big));
  EXPECT_EQ(next(reader), WsMessage{WsBinary{big}});

  // Fragmented in both directions.
  ASSERT_TRUE(writer.write_frame(WsOpcode::Text, false, bytes("frag-")));
  ASSERT_TRUE(writer.write_frame(WsOpcode::Continuation, true, bytes("ment")));
  EXPECT_EQ(next(reader), WsMessage{WsText{"frag-ment"}});
  ASSERT_TRUE(writer.write_text("send-fragments"));
  EXPECT_EQ(next(reader), WsMessage{WsText{"fragment"}});

  // Ping both ways.
  ASSERT_TRUE(writer.write_ping(bytes("abc")));
  EXPECT_EQ(next(reader), WsMessage{WsPong{bytes("abc")}});
  ASSERT_TRUE(writer.write_text("ping-me"));
  auto ping = next(reader);
  ASSERT_TRUE(std::holds_alternative<WsPing>(ping));
  ASSERT_TRUE(writer.write_pong(std::get<WsPing>(ping).payload));
  EXPECT_EQ(next(reader), WsMessage{WsText{"pong:are-you-there"}});

  ASSERT_TRUE(writer.write_text("path?"));
  EXPECT_EQ(next(reader), WsMessage{WsText{"/peer?x=1"}});

  ASSERT_TRUE(writer.write_close(WsCloseReason{1000, "bye"}));
  EXPECT_EQ(next(reader), (WsMessage{WsClose{WsCloseReason{1000, "bye"}}}));
  auto end = reader.read_message();
  ASSERT_TRUE(end) << channel_fault_text(end.error());
  EXPECT_FALSE(*end);
  node.close_stdin();
  EXPECT_EQ(node.wait(30000), 0);
}

// What our server saw of one client, which is started with the server's URL.
struct ServerRun {
  bool accepted = false;
  std::string path, failure;
  std::vector<WsMessage> seen;
  std::optional<std::string> verdict;  // the client's one line
  std::optional<int> exit;             // the client's exit status
};

// Serves one connection, echoing what arrives, to the client that `client` makes from the URL. The
// server ends when the client is done with it; a client that ends first (failed, or never came) ends
// it at once, and one that stalls at `limit`, so the test never joins a server that waits for nobody.
ServerRun run_against_our_server(const std::function<std::vector<std::string>(const std::string&)>& client,
                                 std::chrono::milliseconds limit = 120s) {
  ServerRun run;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/echo";
  // The server closes the connection when it is done, which ends the client's closing handshake;
  // the deadline shuts it down only while it is open, under the same lock.
  Socket sock(io);
  std::mutex sock_mu;
  testing::Deadline deadline(limit, [&] {
    testing::unblock(acceptor.native_handle());
    std::lock_guard lock(sock_mu);
    if (sock.is_open()) testing::unblock(sock.native_handle());
  });
  auto serve = [&] {
    std::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) return;
    run.accepted = true;
    auto req = parse_upgrade_request(read_head(sock));
    if (!req) {
      run.failure = channel_fault_text(req.error());
      return;
    }
    run.path = req->path;
    asio::write(sock, asio::buffer(format_upgrade_response(*websocket_accept_key(req->key))), ec);
    WsReader<Socket&> reader(sock, WsRole::Server);
    WsWriter<Socket&> writer(sock, WsRole::Server);
    while (true) {
      auto r = reader.read_message();
      if (!r) {
        run.failure = channel_fault_text(r.error());
        return;
      }
      if (!*r) return;
      WsMessage m = std::move(**r);
      run.seen.push_back(m);
      if (auto* t = std::get_if<WsText>(&m)) (void)writer.write_text(t->text);
      if (auto* b = std::get_if<WsBinary>(&m)) (void)writer.write_binary(b->bytes);
      if (auto* p = std::get_if<WsPing>(&m)) (void)writer.write_pong(p->payload);
      if (auto* c = std::get_if<WsClose>(&m)) {
        (void)writer.write_close(c->status);
        return;
      }
    }
  };
  std::thread server([&] {
    serve();
    std::lock_guard lock(sock_mu);
    std::error_code ignored;
    sock.close(ignored);
  });
  testing::Subprocess node(client(url));
  if (node.started()) {
    // Beyond the client's own limit for its exchange, and its start on a loaded machine.
    run.verdict = node.read_line(90000);
    run.exit = node.wait(30000);
  }
  // A client that has ended holds nothing open that the server could still be waiting for.
  if (!node.started() || run.exit) deadline.expire_now();
  server.join();
  return run;
}

TEST(WsInterop, WsClientAgainstOurServer) {
  require_node();
  const ServerRun run = run_against_our_server([](const std::string& url) {
    return std::vector<std::string>{"node", peer_script(), "client", url};
  });
  EXPECT_EQ(run.verdict.value_or("<no output>"), "OK");
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.path, "/echo");
  ASSERT_EQ(run.seen.size(), 5u);
  EXPECT_EQ(run.seen[0], WsMessage{WsText{"hello"}});
  EXPECT_EQ(std::get<WsBinary>(run.seen[1]).bytes, Bytes(70000, 7));
  EXPECT_EQ(run.seen[2], WsMessage{WsText{"fragment"}});
  EXPECT_EQ(run.seen[3], WsMessage{WsPing{bytes("abc")}});
  EXPECT_EQ(run.seen[4], (WsMessage{WsClose{WsCloseReason{1000, "done"}}}));
}

// The client fails before it connects (a command that exits at once; a slow start is the same
// until it comes): the server blocked in accept is ended, well before its deadline.
TEST(WsInterop, AClientThatNeverConnectsEndsOurServer) {
  require_node();
  const auto began = std::chrono::steady_clock::now();
  const ServerRun run = run_against_our_server(
      [](const std::string&) { return std::vector<std::string>{"node", "-e", "process.exit(3)"}; }, 600s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << "the server waited for the deadline";
  EXPECT_EQ(run.exit, 3);
  EXPECT_FALSE(run.verdict);
  EXPECT_FALSE(run.accepted);
}

}  // namespace
}  // namespace qv::channel
