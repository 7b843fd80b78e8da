// Include root: desktop/crates/quarnvale-channel/src (#include "tls_curl.hpp").
// Hooks a TlsClientConfig into libcurl. Header-only, so qv_channel itself does not link libcurl.
//
//   if (auto rc = qv::channel::use_tls_config(h, config); rc != CURLE_OK) ...;   // config must outlive the transfers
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

// Makes every transfer of `handle` accept servers exactly as `config` does, and only so:
//   - libcurl's own chain check stays on so that the verifier's refusal aborts the handshake; the
//     host name is never compared;
//   - no TLS session is cached or resumed, and every transfer opens a connection of its own that
//     is closed after it, so that a handle (or a share) used under another configuration before
//     can never carry a server past this configuration's verifier;
//   - libcurl loads no CA file or folder of its own: the configuration's verifier decides alone,
//     and a system bundle (missing on some hosts, slow to parse on every connection) plays no part.
// The first failing option is returned.
inline CURLcode use_tls_config(CURL* handle, const TlsClientConfig& config) {
  const auto* data = &config;
  for (CURLcode rc : {curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, curl_ssl_ctx_function),
                      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, data),
                      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L),
                      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L),
                      curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr),
                      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr),
                      curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L),
                      curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L),
                      curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L)}) {
    if (rc != CURLE_OK) return rc;
  }
  return CURLE_OK;
}

}  // namespace qv::channel
