#pragma once
// Internal to the HTTP client: what each OS adds to a transfer. One implementation per OS.
#include <curl/curl.h>

#include <memory>

namespace qv::platform::http_os {

// Puts the system's certificate store behind https transfers of `handle`; false when it cannot.
bool use_system_trust_store(CURL* handle);

// Held by the calling thread for the length of one transfer: a peer that closes the connection
// early must fail the write, never end the process with a signal.
class TransferScope {
public:
    TransferScope();
    ~TransferScope();
    TransferScope(const TransferScope&) = delete;
    TransferScope& operator=(const TransferScope&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qv::platform::http_os
