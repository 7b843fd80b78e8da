#include "platform/system/http_os.hpp"

namespace qv::platform::http_os {

bool use_system_trust_store(CURL* handle) {
    // The system's certificate store, read by the transfer library itself; no bundle or folder of
    // its own besides (the build compiles none in, and none is set here).
    return curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
}

// Windows raises no signal for a write to a closed connection: nothing to hold.
struct TransferScope::State {};

TransferScope::TransferScope() = default;
TransferScope::~TransferScope() = default;

}  // namespace qv::platform::http_os
