// Stand-ins for the libcurl functions the program calls; libcurl itself is opened on the first one
// (on_first_use.hpp). Each forwards its arguments unchanged; without the library the calls fail the
// way libcurl reports a failure of its own.
#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <type_traits>

#include "platform/system/on_first_use.hpp"

namespace {

#define QV_CURL_FUNCTION(type, name)          \
    static std::atomic<void*> qv_slot{nullptr}; \
    auto* real = qv::platform::first_use_function<type>(qv_slot, qv::platform::kCurlLibrary, name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    QV_CURL_FUNCTION(CURLcode(long), "curl_global_init");
    return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    QV_CURL_FUNCTION(CURL*(), "curl_easy_init");
    return real != nullptr ? real() : nullptr;
}

// libcurl declares the option and information numbers as enums, which va_start may not take (a type
// that a variadic call promotes makes it undefined; clang's -Wvarargs). These two stand-ins take the
// number as the enum's underlying integer type instead, which a caller passes unchanged in the same
// place, and carry libcurl's names as their symbols.
using CurlOptionNumber = std::underlying_type_t<CURLoption>;
using CurlInfoNumber = std::underlying_type_t<CURLINFO>;
static_assert(std::is_same_v<decltype(+CurlOptionNumber{}), CurlOptionNumber>);
static_assert(std::is_same_v<decltype(+CurlInfoNumber{}), CurlInfoNumber>);

CURLcode qv_curl_easy_setopt(CURL* handle, CurlOptionNumber number, ...) __asm__("curl_easy_setopt");
CURLcode qv_curl_easy_getinfo(CURL* handle, CurlInfoNumber number, ...) __asm__("curl_easy_getinfo");

// The third argument's type follows from the option's number range, as libcurl reads it.
CURLcode qv_curl_easy_setopt(CURL* handle, CurlOptionNumber number, ...) {
    QV_CURL_FUNCTION(CURLcode(CURL*, CURLoption, ...), "curl_easy_setopt");
    if (real == nullptr) return CURLE_FAILED_INIT;
    const auto option = static_cast<CURLoption>(number);
    va_list args;
    va_start(args, number);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = real(handle, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = real(handle, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = real(handle, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = real(handle, option, va_arg(args, curl_off_t));
    } else {
        rc = real(handle, option, va_arg(args, void*));
    }
    va_end(args);
    return rc;
}

CURLcode qv_curl_easy_getinfo(CURL* handle, CurlInfoNumber number, ...) {
    QV_CURL_FUNCTION(CURLcode(CURL*, CURLINFO, ...), "curl_easy_getinfo");
    if (real == nullptr) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, number);
    void* answer = va_arg(args, void*);  // always a pointer to the answer
    const CURLcode rc = real(handle, static_cast<CURLINFO>(number), answer);
    va_end(args);
    return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
    QV_CURL_FUNCTION(CURLcode(CURL*), "curl_easy_perform");
    return real != nullptr ? real(handle) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* handle) {
    QV_CURL_FUNCTION(void(CURL*), "curl_easy_reset");
    if (real != nullptr) real(handle);
}

void curl_easy_cleanup(CURL* handle) {
    QV_CURL_FUNCTION(void(CURL*), "curl_easy_cleanup");
    if (real != nullptr) real(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    QV_CURL_FUNCTION(const char*(CURLcode), "curl_easy_strerror");
    return real != nullptr ? real(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    QV_CURL_FUNCTION(curl_slist*(curl_slist*, const char*), "curl_slist_append");
    return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    QV_CURL_FUNCTION(void(curl_slist*), "curl_slist_free_all");
    if (real != nullptr) real(list);
}

}  // extern "C"
