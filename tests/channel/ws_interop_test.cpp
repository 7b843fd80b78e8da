// The codec and handshake against an independent WebSocket implementation (the npm package `ws`).
#include <gtest/gtest.h>

#include <asio.hpp>
#include <sys/stat.h>

#include <thread>

#include "support.hpp"
#include "ws/codec.hpp"
#include "ws/handshake.hpp"

#ifndef QV_NODE_PEER_DIR
#error "QV_NODE_PEER_DIR must name the folder of ws_peer.js"
#endif

namespace qv::channel {
namespace {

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
  auto line = node.read_line(10000);
  ASSERT_TRUE(line && line->starts_with("PORT ")) << line.value_or("<no output>");
  auto port = static_cast<unsigned short>(std::stoi(line->substr(5)));

  asio::io_context io;
  Socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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
  EXPECT_EQ(node.wait(5000), 0);
}

TEST(WsInterop, WsClientAgainstOurServer) {
  require_node();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();

  std::vector<WsMessage> seen;
  std::string path, failure;
  std::thread server([&] {
    Socket sock(io);
    std::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) return;
    auto req = parse_upgrade_request(read_head(sock));
    if (!req) {
      failure = channel_fault_text(req.error());
      return;
    }
    path = req->path;
    asio::write(sock, asio::buffer(format_upgrade_response(*websocket_accept_key(req->key))), ec);
    WsReader<Socket&> reader(sock, WsRole::Server);
    WsWriter<Socket&> writer(sock, WsRole::Server);
    while (true) {
      auto r = reader.read_message();
      if (!r) {
        failure = channel_fault_text(r.error());
        return;
      }
      if (!*r) return;
      WsMessage m = std::move(**r);
      seen.push_back(m);
      if (auto* t = std::get_if<WsText>(&m)) (void)writer.write_text(t->text);
      if (auto* b = std::get_if<WsBinary>(&m)) (void)writer.write_binary(b->bytes);
      if (auto* p = std::get_if<WsPing>(&m)) (void)writer.write_pong(p->payload);
      if (auto* c = std::get_if<WsClose>(&m)) {
        (void)writer.write_close(c->status);
        return;
      }
    }
  });

  testing::Subprocess node({"node", peer_script(), "client", "ws://127.0.0.1:" + std::to_string(port) + "/echo"});
  ASSERT_TRUE(node.started());
  auto verdict = node.read_line(15000);
  EXPECT_EQ(verdict.value_or("<no output>"), "OK");
  EXPECT_EQ(node.wait(5000), 0);
  server.join();

  EXPECT_EQ(failure, "");
  EXPECT_EQ(path, "/echo");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], WsMessage{WsText{"hello"}});
  EXPECT_EQ(std::get<WsBinary>(seen[1]).bytes, Bytes(70000, 7));
  EXPECT_EQ(seen[2], WsMessage{WsText{"fragment"}});
  EXPECT_EQ(seen[3], WsMessage{WsPing{bytes("abc")}});
  EXPECT_EQ(seen[4], (WsMessage{WsClose{WsCloseReason{1000, "done"}}}));
}

}  // namespace
}  // namespace qv::channel
