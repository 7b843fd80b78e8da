// Include root: desktop/crates/quarnvale-channel/src (e.g. #include "fault.hpp").
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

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

// A result or an error, never both. C++20 has no std::expected.
template <typename T, typename E = ChannelFault>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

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
