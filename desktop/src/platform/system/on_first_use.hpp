// Libraries that only some operations need (libcurl for the gateways and the image host, librnp
// for image signatures, with the libraries that only they pull in) are opened when one of their
// functions is first called rather than when the program starts, which keeps their loading and
// relocation out of the window's start. The program links small stand-ins of their functions
// (curl_on_first_use.cpp, rnp_on_first_use.cpp) instead of the libraries themselves; each stand-in
// opens its library once, by the same name the dynamic linker would have used, and calls through.
//
//   void* fn = qv::platform::first_use_symbol(qv::platform::kCurlLibrary, "curl_easy_init");
//   if (fn == nullptr) ...;   // the library or the function is missing; one line went to stderr
#pragma once

#include <atomic>

namespace qv::platform {

struct FirstUseLibrary {
    const char* soname;  // e.g. "libcurl.so.4"
};

inline constexpr FirstUseLibrary kCurlLibrary{"libcurl.so.4"};
inline constexpr FirstUseLibrary kRnpLibrary{"librnp.so.0"};

// The function `name` of the library, opened on the first call (thread-safe); null when the library
// cannot be opened or lacks the function, which is written once to standard error.
void* first_use_symbol(const FirstUseLibrary& library, const char* name);

// first_use_symbol as a function of type Fn, looked up once into `slot`.
template <class Fn>
Fn* first_use_function(std::atomic<void*>& slot, const FirstUseLibrary& library, const char* name) {
    void* fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = first_use_symbol(library, name);
        slot.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<Fn*>(fn);
}

}  // namespace qv::platform
