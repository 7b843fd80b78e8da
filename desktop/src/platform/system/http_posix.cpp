#include "platform/system/http_os.hpp"

#include <openssl/ssl.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace qv::platform::http_os {

namespace {

// The TLS library's own default store: the system bundle and folder, which the TLS library lets
// SSL_CERT_FILE and SSL_CERT_DIR name instead, as every program built on it does.
CURLcode load_default_store(CURL*, void* ssl_ctx, void*) {
    if (ssl_ctx == nullptr) return CURLE_SSL_CACERT_BADFILE;
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

bool use_system_trust_store(CURL* handle) {
    // No bundle of the transfer library's own choosing: only the store loaded above.
    return curl_easy_setopt(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, load_default_store) == CURLE_OK;
}

struct TransferScope::State {
    sigset_t previous;
    bool blocked = false;
};

TransferScope::TransferScope() : state_(std::make_unique<State>()) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    state_->blocked = pthread_sigmask(SIG_BLOCK, &pipe, &state_->previous) == 0;
}

TransferScope::~TransferScope() {
    if (!state_->blocked) return;
    // A SIGPIPE raised meanwhile is still pending on this thread: take it before unblocking.
    if (!sigismember(&state_->previous, SIGPIPE)) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
}

}  // namespace qv::platform::http_os
