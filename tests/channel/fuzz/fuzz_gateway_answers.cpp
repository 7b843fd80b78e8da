/*
 * Hands each libFuzzer input to gateway_answers and returns its result.
 */
#include "fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qv::channel::fuzz::gateway_answers(data, size);
}
