// Include root: desktop/crates/quarnvale-channel/src (e.g. #include "fault.hpp").
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "result.hpp"

namespace qv::channel {

// The channel library's one error value. Every text is an owned copy.
class ChannelFault {
 public:
  enum class Kind {
    InvalidKeyMaterial,
    InvalidPublicKey,
    InvalidFingerprint,
    InvalidPairingCode,
    InvalidHandshake,
    InvalidFrame,
    UnexpectedEof,
    Tls,
    Io,
  };

  static ChannelFault invalid_key_material(std::string text) { return {Kind::InvalidKeyMaterial, std::move(text)}; }
  static ChannelFault invalid_public_key(std::string text) { return {Kind::InvalidPublicKey, std::move(text)}; }
  static ChannelFault invalid_fingerprint(std::string text) { return {Kind::InvalidFingerprint, std::move(text)}; }
  static ChannelFault invalid_pairing_code(std::string text) { return {Kind::InvalidPairingCode, std::move(text)}; }
  static ChannelFault invalid_handshake(std::string text) { return {Kind::InvalidHandshake, std::move(text)}; }
  static ChannelFault invalid_frame(std::string text) { return {Kind::InvalidFrame, std::move(text)}; }
  static ChannelFault unexpected_eof() { return {Kind::UnexpectedEof, {}}; }
  // `description` is the TLS library's own description of its error.
  static ChannelFault tls(std::string description) { return {Kind::Tls, std::move(description)}; }
  // `description` is the I/O error's own description.
  static ChannelFault io(std::string description) { return {Kind::Io, std::move(description)}; }

  Kind kind() const { return kind_; }
  // The payload: the carried text, or the wrapped error's description; empty for UnexpectedEof.
  const std::string& detail() const { return detail_; }

  bool operator==(const ChannelFault&) const = default;

 private:
  ChannelFault(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The fault's text form, its only rendering.
std::string channel_fault_text(const ChannelFault& fault);

// Appends the text form to `sink`; a string sink cannot fail.
void channel_fault_text(const ChannelFault& fault, std::string& sink);

// ChannelFault has no default constructor; give Result<void> a placeholder.
template <>
class [[nodiscard]] Result<void, ChannelFault> {
 public:
  Result() = default;
  Result(ChannelFault error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  ChannelFault& error() & { assert(!ok()); return std::get<1>(v_); }
  const ChannelFault& error() const& { assert(!ok()); return std::get<1>(v_); }
  ChannelFault&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<std::monostate, ChannelFault> v_;
};

}  // namespace qv::channel
