// Fuzz entry points, shared by the libFuzzer targets and the corpus replay test.
// Each aborts when an invariant breaks and otherwise returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::channel::fuzz {

// Byte 0 picks the role (even: server, odd: client); the rest is the incoming stream.
int frame_reader(const std::uint8_t* data, std::size_t size);

// The whole input is an upgrade request head.
int upgrade_request(const std::uint8_t* data, std::size_t size);

// The whole input as PEM text: the section reader and the two fingerprint readers over it.
int pem_text(const std::uint8_t* data, std::size_t size);

// The whole input as base64 text to decode strictly, and as bytes to encode.
int base64_text(const std::uint8_t* data, std::size_t size);

// The whole input as an operator-typed pairing code and as a typed fingerprint.
int operator_codes(const std::uint8_t* data, std::size_t size);

// The whole input as a gateway's pairing answer and as its error body.
int gateway_answers(const std::uint8_t* data, std::size_t size);

}  // namespace qv::channel::fuzz
