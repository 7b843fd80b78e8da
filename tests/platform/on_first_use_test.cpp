// libcurl and librnp are opened by their stand-ins on the first call, not when the program starts.
#include "platform/system/on_first_use.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

bool loaded(const char* soname) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking does
    // not load it. A handle found this way adds a reference, which dlclose gives back.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

// Needs a process in which nothing has called either library yet; an earlier call would fail the
// first check of its row.
TEST(OnFirstUse, LibrariesOpenOnTheirFirstCall) {
    struct Case {
        const char* soname;
        std::function<bool()> first_call;
    };
    const Case cases[] = {
        {"libcurl.so.4",
         [] {
             CURL* h = curl_easy_init();
             if (h == nullptr) return false;
             // A variadic call of each argument kind goes through unchanged.
             const bool set = curl_easy_setopt(h, CURLOPT_URL, "https://127.0.0.1:1/") == CURLE_OK &&
                              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5L) == CURLE_OK &&
                              curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK;
             // Starting at -1 shows that the 0 was written through the pointer; no transfer has
             // run, so there is no response code.
             long code = -1;
             const bool got = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 0;
             curl_easy_cleanup(h);
             return set && got && std::string(curl_easy_strerror(CURLE_OK)) == "No error";
         }},
        {"librnp.so.0",
         [] {
             rnp_ffi_t ffi = nullptr;
             if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return false;
             // Starts at 1 so that an untouched count cannot pass for an empty key store.
             std::size_t count = 1;
             const bool counted = rnp_get_public_key_count(ffi, &count) == RNP_SUCCESS && count == 0;
             // Destroy comes first in the condition, so the ffi is released even when the count
             // was wrong.
             return rnp_ffi_destroy(ffi) == RNP_SUCCESS && counted;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        EXPECT_FALSE(loaded(c.soname)) << "opened before its first call";
        EXPECT_TRUE(c.first_call());
        EXPECT_TRUE(loaded(c.soname));
    }
}

TEST(OnFirstUse, AMissingLibraryFailsItsCallsWithOneLine) {
    const qv::platform::FirstUseLibrary missing{"libqv-absent.so.9"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(qv::platform::first_use_symbol(missing, "f"), nullptr);
    // A second, different symbol shows that the failure is reported once per library, not once per
    // symbol.
    EXPECT_EQ(qv::platform::first_use_symbol(missing, "g"), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the prefix is compared, as the loader's own text follows it.
    EXPECT_EQ(err.rfind("load libqv-absent.so.9: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
