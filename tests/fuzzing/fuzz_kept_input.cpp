// A fuzz target with one known fault, for the test of the suite's replay of kept inputs: it fails
// on the input "kept failing input" unless QV_FUZZ_FAULT_FIXED is set, which stands for the fix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool fixed = std::getenv("QV_FUZZ_FAULT_FIXED") != nullptr;
    if (!fixed && std::string_view(reinterpret_cast<const char*>(data), size) == "kept failing input") std::abort();
    return 0;
}
