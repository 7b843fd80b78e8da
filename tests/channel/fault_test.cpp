/*
 * Pins the exact text that channel faults render to, and checks the two ways of rendering them.
 * One overload of channel_fault_text returns a new string, the other appends to a string the
 * caller passes in. Both work from a fault built by a named factory, whose detail follows a fixed
 * prefix unchanged, so spaces and letter case survive.
 */
#include <gtest/gtest.h>

#include "fault.hpp"

namespace qv::channel {
namespace {

TEST(ChannelFaultText, EachKindRendersItsTemplate) {
  struct Case {
    ChannelFault fault;
    const char* text;
  };
  const Case cases[] = {
      {ChannelFault::invalid_key_material("bad der"), "certificate or key material is invalid: bad der"},
      {ChannelFault::invalid_public_key("x"), "subject public key info is invalid: x"},
      {ChannelFault::invalid_fingerprint(" AB:cd "), "fingerprint must be 32 hex chars, optionally 8 groups of 4:  AB:cd "},
      {ChannelFault::invalid_pairing_code(""), "pairing code is malformed: "},
      {ChannelFault::invalid_handshake("missing Sec-WebSocket-Key"),
       "websocket handshake is invalid: missing Sec-WebSocket-Key"},
      {ChannelFault::invalid_frame("reserved opcode 0x3"), "websocket frame is invalid: reserved opcode 0x3"},
      {ChannelFault::unexpected_eof(), "unexpected end of input"},
      {ChannelFault::tls("handshake failure"), "tls failure: handshake failure"},
      {ChannelFault::io("Connection reset by peer"), "io error: Connection reset by peer"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_fault_text(c.fault), c.text);
  // An empty detail still leaves the colon and the space after it, which makes 27 characters.
  EXPECT_EQ(channel_fault_text(ChannelFault::invalid_pairing_code("")).size(), 27u);
}

// Rendering twice shows that the leading ">" is kept and that the fault still holds its detail
// afterwards.
TEST(ChannelFaultText, AppendsToSinkWithoutConsumingTheFault) {
  auto fault = ChannelFault::invalid_frame("x");
  std::string sink = ">";
  channel_fault_text(fault, sink);
  channel_fault_text(fault, sink);
  EXPECT_EQ(sink, ">websocket frame is invalid: xwebsocket frame is invalid: x");
  EXPECT_EQ(fault.detail(), "x");
}

}  // namespace
}  // namespace qv::channel
