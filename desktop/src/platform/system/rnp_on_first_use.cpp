// Stand-ins for the librnp functions the program calls; librnp itself is opened on the first one
// (on_first_use.hpp). Each forwards its arguments unchanged; without the library every call fails
// with RNP_ERROR_GENERIC, which the signature check reports as a failed verification.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <atomic>

#include "platform/system/on_first_use.hpp"

namespace {

template <class Fn>
Fn* rnp_function(std::atomic<void*>& slot, const char* name) {
    void* fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = qv::platform::first_use_symbol(qv::platform::kRnpLibrary, name);
        slot.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<Fn*>(fn);
}

}  // namespace

extern "C" {


rnp_result_t rnp_ffi_create(rnp_ffi_t* ffi, const char* pub_format, const char* sec_format) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_ffi_create)>(slot, "rnp_ffi_create");
    return real != nullptr ? real(ffi, pub_format, sec_format) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_ffi_destroy(rnp_ffi_t ffi) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_ffi_destroy)>(slot, "rnp_ffi_destroy");
    return real != nullptr ? real(ffi) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_set_timestamp(rnp_ffi_t ffi, uint64_t time) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_set_timestamp)>(slot, "rnp_set_timestamp");
    return real != nullptr ? real(ffi, time) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_get_public_key_count(rnp_ffi_t ffi, size_t* count) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_get_public_key_count)>(slot, "rnp_get_public_key_count");
    return real != nullptr ? real(ffi, count) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_import_keys(rnp_ffi_t ffi, rnp_input_t input, uint32_t flags, char** results) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_import_keys)>(slot, "rnp_import_keys");
    return real != nullptr ? real(ffi, input, flags, results) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_input_from_memory(rnp_input_t* input, const uint8_t buf[], size_t buf_len, bool do_copy) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_input_from_memory)>(slot, "rnp_input_from_memory");
    return real != nullptr ? real(input, buf, buf_len, do_copy) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_input_destroy(rnp_input_t input) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_input_destroy)>(slot, "rnp_input_destroy");
    return real != nullptr ? real(input) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_locate_key(rnp_ffi_t ffi, const char* identifier_type, const char* identifier, rnp_key_handle_t* key) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_locate_key)>(slot, "rnp_locate_key");
    return real != nullptr ? real(ffi, identifier_type, identifier, key) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_key_handle_destroy(rnp_key_handle_t key) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_key_handle_destroy)>(slot, "rnp_key_handle_destroy");
    return real != nullptr ? real(key) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_key_get_fprint(rnp_key_handle_t key, char** fprint) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_key_get_fprint)>(slot, "rnp_key_get_fprint");
    return real != nullptr ? real(key, fprint) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_key_get_primary_fprint(rnp_key_handle_t key, char** fprint) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_key_get_primary_fprint)>(slot, "rnp_key_get_primary_fprint");
    return real != nullptr ? real(key, fprint) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_key_is_expired(rnp_key_handle_t key, bool* result) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_key_is_expired)>(slot, "rnp_key_is_expired");
    return real != nullptr ? real(key, result) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_key_is_revoked(rnp_key_handle_t key, bool* result) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_key_is_revoked)>(slot, "rnp_key_is_revoked");
    return real != nullptr ? real(key, result) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_key_is_sub(rnp_key_handle_t key, bool* result) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_key_is_sub)>(slot, "rnp_key_is_sub");
    return real != nullptr ? real(key, result) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_key_is_valid(rnp_key_handle_t key, bool* result) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_key_is_valid)>(slot, "rnp_key_is_valid");
    return real != nullptr ? real(key, result) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_detached_create(rnp_op_verify_t* op, rnp_ffi_t ffi, rnp_input_t input, rnp_input_t signature) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_detached_create)>(slot, "rnp_op_verify_detached_create");
    return real != nullptr ? real(op, ffi, input, signature) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_execute(rnp_op_verify_t op) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_execute)>(slot, "rnp_op_verify_execute");
    return real != nullptr ? real(op) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_destroy(rnp_op_verify_t op) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_destroy)>(slot, "rnp_op_verify_destroy");
    return real != nullptr ? real(op) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_get_signature_count(rnp_op_verify_t op, size_t* count) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_get_signature_count)>(slot, "rnp_op_verify_get_signature_count");
    return real != nullptr ? real(op, count) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_get_signature_at(rnp_op_verify_t op, size_t idx, rnp_op_verify_signature_t* sig) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_get_signature_at)>(slot, "rnp_op_verify_get_signature_at");
    return real != nullptr ? real(op, idx, sig) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_signature_get_status(rnp_op_verify_signature_t sig) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_signature_get_status)>(slot, "rnp_op_verify_signature_get_status");
    return real != nullptr ? real(sig) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_signature_get_hash(rnp_op_verify_signature_t sig, char** hash) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_signature_get_hash)>(slot, "rnp_op_verify_signature_get_hash");
    return real != nullptr ? real(sig, hash) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_signature_get_key(rnp_op_verify_signature_t sig, rnp_key_handle_t* key) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_signature_get_key)>(slot, "rnp_op_verify_signature_get_key");
    return real != nullptr ? real(sig, key) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_ffi_set_log_fd(rnp_ffi_t ffi, int fd) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_ffi_set_log_fd)>(slot, "rnp_ffi_set_log_fd");
    return real != nullptr ? real(ffi, fd) : rnp_result_t{RNP_ERROR_GENERIC};
}

rnp_result_t rnp_op_verify_signature_get_times(rnp_op_verify_signature_t sig, uint32_t* create, uint32_t* expires) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_op_verify_signature_get_times)>(slot, "rnp_op_verify_signature_get_times");
    return real != nullptr ? real(sig, create, expires) : rnp_result_t{RNP_ERROR_GENERIC};
}

void rnp_buffer_destroy(void* ptr) {
    static std::atomic<void*> slot{nullptr};
    auto* real = rnp_function<decltype(rnp_buffer_destroy)>(slot, "rnp_buffer_destroy");
    if (real != nullptr) real(ptr);
}

}  // extern "C"
