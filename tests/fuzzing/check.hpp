// The checks of the fuzz entry points. An entry aborts at the first broken property, naming it and,
// during a corpus replay, the input that broke it; the fuzzer keeps that input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::fuzzing {

// Set by the corpus replay to the input being run. A function's own variable rather than an inline
// one: mingw-w64's GCC emits an inline thread_local's initialiser once per object file, which then
// fail to link together.
inline std::string& current_input() {
    thread_local std::string input;
    return input;
}

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz property broken: %s%s%s\n", what.c_str(), current_input().empty() ? "" : " on ",
                 current_input().c_str());
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

}  // namespace qv::fuzzing

// The libFuzzer entry calling `entry`, in the fuzz target's build only (QV_FUZZ_MAIN); the corpus
// replay links the same source without it.
#ifdef QV_FUZZ_MAIN
#define QV_FUZZ_TARGET(entry)                                                            \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        return entry(data, size);                                                        \
    }
#else
#define QV_FUZZ_TARGET(entry)
#endif
