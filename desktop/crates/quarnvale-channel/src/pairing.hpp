// Include root: desktop/crates/quarnvale-channel/src.
// Pairing codes, the device key pair, and the JSON bodies exchanged around pairing.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "fault.hpp"

namespace qv::channel {

inline constexpr std::string_view CROCKFORD_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t PAIRING_CODE_LEN = 9;

struct PairingCode {
  std::array<char, PAIRING_CODE_LEN> symbols{};
  bool operator==(const PairingCode&) const = default;
};

// Canonical upper-case code; O reads as 0, I and L as 1. Nothing is trimmed.
Result<PairingCode> normalize_pairing_code(std::string_view typed);
std::string pairing_code_str(const PairingCode& code);

struct DeviceKeyPair {
  std::string public_key_pem;   // "PUBLIC KEY": DER SubjectPublicKeyInfo
  std::string private_key_pem;  // "PRIVATE KEY": DER PKCS#8
};

// A fresh ECDSA P-256 key pair; PEM lines end with CR LF.
Result<DeviceKeyPair> generate_device_keypair();

struct PairDevice {
  std::string name;
  std::string spki_pem;
};

struct PairRequest {
  std::string code;
  PairDevice device;
};

struct PairResponse {
  std::string server_fingerprint;
  std::string ca_pem;
  std::string device_cert_pem;
  std::string device_key_pem;
};

struct ChannelError {
  std::string error;
};

// Compact JSON, keys in declaration order. Invalid UTF-8 is written as U+FFFD.
std::string write_pair_request(const PairRequest& request);

// Strict readers: one JSON object, every field present once as a string; other keys ignored.
// Failure: a description naming "struct PairResponse" / "struct ChannelError".
Result<PairResponse, std::string> read_pair_response(std::string_view text);
Result<ChannelError, std::string> read_channel_error(std::string_view text);

}  // namespace qv::channel
