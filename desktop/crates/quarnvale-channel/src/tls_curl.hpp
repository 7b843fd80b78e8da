// Include root: desktop/crates/quarnvale-channel/src (#include "tls_curl.hpp").
// Hooks a TlsClientConfig into libcurl. Header-only, so qv_channel itself does not link libcurl.
//
//   curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, qv::channel::curl_ssl_ctx_function);
//   curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &config);   // must outlive the transfers
//   curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
//   curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);      // the host name is never compared
// After a refused handshake, config.last_refusal() holds the verifier's text.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "tls.hpp"

namespace qv::channel {

inline CURLcode curl_ssl_ctx_function(CURL*, void* ssl_ctx, void* config) {
  if (ssl_ctx == nullptr || config == nullptr) return CURLE_SSL_CERTPROBLEM;
  auto applied = static_cast<const TlsClientConfig*>(config)->configure(static_cast<SSL_CTX*>(ssl_ctx));
  return applied ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace qv::channel
