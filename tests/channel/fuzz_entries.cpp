#include "fuzz_entries.hpp"

#include <cstdlib>
#include <string>

#include "support.hpp"
#include "text.hpp"
#include "ws/codec.hpp"
#include "ws/handshake.hpp"

namespace qv::channel::fuzz {

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

int frame_reader(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  WsRole role = (data[0] & 1) ? WsRole::Client : WsRole::Server;
  testing::MemStream stream(std::vector<std::uint8_t>(data + 1, data + size));
  // Short reads exercise the exact-read loops.
  stream.max_read = (data[0] & 2) ? 1 : SIZE_MAX;
  WsReader<testing::MemStream> reader(std::move(stream), role);
  while (true) {
    auto r = reader.read_message();
    if (!r) {
      check(!channel_fault_text(r.error()).empty());
      return 0;
    }
    if (!*r) {
      check(!reader.fragment_open());
      return 0;
    }
    const WsMessage& m = **r;
    if (auto* t = std::get_if<WsText>(&m)) check(text::is_valid_utf8(t->text) && t->text.size() <= MAX_MESSAGE_LEN);
    if (auto* b = std::get_if<WsBinary>(&m)) check(b->bytes.size() <= MAX_MESSAGE_LEN);
    if (auto* p = std::get_if<WsPing>(&m)) check(p->payload.size() <= 125);
    if (auto* p = std::get_if<WsPong>(&m)) check(p->payload.size() <= 125);
    if (auto* c = std::get_if<WsClose>(&m)) check(!c->status || text::is_valid_utf8(c->status->reason));
  }
}

int upgrade_request(const std::uint8_t* data, std::size_t size) {
  std::string head(reinterpret_cast<const char*>(data), size);
  auto req = parse_upgrade_request(head);
  if (!req) {
    check(req.error().kind() == ChannelFault::Kind::InvalidHandshake);
    return 0;
  }
  check(!req->path.empty() && req->path.front() == '/');
  check(!req->key.empty());
  // What we accept, we can answer; what we write, we accept again unchanged.
  if (auto accept = websocket_accept_key(req->key)) check(accept->size() == 28);
  auto again = parse_upgrade_request(format_upgrade_request("h", req->path, req->key));
  check(again && again->path == req->path && again->key == req->key);
  return 0;
}

}  // namespace qv::channel::fuzz
