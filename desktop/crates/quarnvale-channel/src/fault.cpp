/*
 * Renders a fault as a fixed prefix for its kind followed by its detail, so an Io fault carrying
 * "closed" reads "io error: closed". The appending overload does the work, and the other calls it
 * on an empty string.
 */
#include "fault.hpp"

namespace qv::channel {

void channel_fault_text(const ChannelFault& fault, std::string& sink) {
  using K = ChannelFault::Kind;
  std::string_view prefix;
  switch (fault.kind()) {
    case K::InvalidKeyMaterial: prefix = "certificate or key material is invalid: "; break;
    case K::InvalidPublicKey: prefix = "subject public key info is invalid: "; break;
    case K::InvalidFingerprint: prefix = "fingerprint must be 32 hex chars, optionally 8 groups of 4: "; break;
    case K::InvalidPairingCode: prefix = "pairing code is malformed: "; break;
    case K::InvalidHandshake: prefix = "websocket handshake is invalid: "; break;
    case K::InvalidFrame: prefix = "websocket frame is invalid: "; break;
    // Returns early because this kind has a complete sentence and no detail to follow it.
    case K::UnexpectedEof: sink += "unexpected end of input"; return;
    case K::Tls: prefix = "tls failure: "; break;
    case K::Io: prefix = "io error: "; break;
  }
  sink += prefix;
  sink += fault.detail();
}

std::string channel_fault_text(const ChannelFault& fault) {
  std::string out;
  channel_fault_text(fault, out);
  return out;
}

}  // namespace qv::channel
