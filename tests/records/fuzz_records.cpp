// libFuzzer entry: every record reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "roundtrip_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view carries the length, so NUL bytes reach the readers and no terminator is needed.
    const std::string why =
        qv::testing::check_records_roundtrip(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!why.empty()) {
        // Aborting is what makes libFuzzer report the input and save it.
        std::fprintf(stderr, "%s\n", why.c_str());
        std::abort();
    }
    return 0;
}
