// Stand-ins for the librnp functions the program calls; librnp itself is opened on the first one
// (on_first_use.hpp). Each forwards its arguments unchanged; without the library every call fails
// with RNP_ERROR_GENERIC, which the signature check reports as a failed verification.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <atomic>

#include "platform/system/on_first_use.hpp"

#define QV_RNP_FORWARD(name, params, args)                                                                \
    rnp_result_t name params {                                                                            \
        static std::atomic<void*> slot{nullptr};                                                          \
        auto* real = qv::platform::first_use_function<decltype(name)>(slot, qv::platform::kRnpLibrary, #name); \
        return real != nullptr ? real args : rnp_result_t{RNP_ERROR_GENERIC};                             \
    }

extern "C" {

// The parentheses around both lists keep their commas from splitting the macro's arguments. The
// second list must repeat the parameter names in order: swapping pub_format and sec_format would
// still compile, as both are const char*.
QV_RNP_FORWARD(rnp_ffi_create, (rnp_ffi_t* ffi, const char* pub_format, const char* sec_format), (ffi, pub_format, sec_format))
QV_RNP_FORWARD(rnp_ffi_destroy, (rnp_ffi_t ffi), (ffi))
QV_RNP_FORWARD(rnp_set_timestamp, (rnp_ffi_t ffi, uint64_t time), (ffi, time))
QV_RNP_FORWARD(rnp_get_public_key_count, (rnp_ffi_t ffi, size_t* count), (ffi, count))
QV_RNP_FORWARD(rnp_import_keys, (rnp_ffi_t ffi, rnp_input_t input, uint32_t flags, char** results), (ffi, input, flags, results))
QV_RNP_FORWARD(rnp_input_from_memory, (rnp_input_t* input, const uint8_t buf[], size_t buf_len, bool do_copy), (input, buf, buf_len, do_copy))
QV_RNP_FORWARD(rnp_input_destroy, (rnp_input_t input), (input))
QV_RNP_FORWARD(rnp_locate_key, (rnp_ffi_t ffi, const char* identifier_type, const char* identifier, rnp_key_handle_t* key), (ffi, identifier_type, identifier, key))
QV_RNP_FORWARD(rnp_key_handle_destroy, (rnp_key_handle_t key), (key))
QV_RNP_FORWARD(rnp_key_get_fprint, (rnp_key_handle_t key, char** fprint), (key, fprint))
QV_RNP_FORWARD(rnp_key_get_primary_fprint, (rnp_key_handle_t key, char** fprint), (key, fprint))
QV_RNP_FORWARD(rnp_key_is_expired, (rnp_key_handle_t key, bool* result), (key, result))
QV_RNP_FORWARD(rnp_key_is_revoked, (rnp_key_handle_t key, bool* result), (key, result))
QV_RNP_FORWARD(rnp_key_is_sub, (rnp_key_handle_t key, bool* result), (key, result))
QV_RNP_FORWARD(rnp_key_is_valid, (rnp_key_handle_t key, bool* result), (key, result))
QV_RNP_FORWARD(rnp_op_verify_detached_create, (rnp_op_verify_t* op, rnp_ffi_t ffi, rnp_input_t input, rnp_input_t signature), (op, ffi, input, signature))
QV_RNP_FORWARD(rnp_op_verify_execute, (rnp_op_verify_t op), (op))
QV_RNP_FORWARD(rnp_op_verify_destroy, (rnp_op_verify_t op), (op))
QV_RNP_FORWARD(rnp_op_verify_get_signature_count, (rnp_op_verify_t op, size_t* count), (op, count))
QV_RNP_FORWARD(rnp_op_verify_get_signature_at, (rnp_op_verify_t op, size_t idx, rnp_op_verify_signature_t* sig), (op, idx, sig))
QV_RNP_FORWARD(rnp_op_verify_signature_get_status, (rnp_op_verify_signature_t sig), (sig))
QV_RNP_FORWARD(rnp_op_verify_signature_get_hash, (rnp_op_verify_signature_t sig, char** hash), (sig, hash))
QV_RNP_FORWARD(rnp_op_verify_signature_get_key, (rnp_op_verify_signature_t sig, rnp_key_handle_t* key), (sig, key))
QV_RNP_FORWARD(rnp_ffi_set_log_fd, (rnp_ffi_t ffi, int fd), (ffi, fd))
QV_RNP_FORWARD(rnp_op_verify_signature_get_times, (rnp_op_verify_signature_t sig, uint32_t* create, uint32_t* expires), (sig, create, expires))

void rnp_buffer_destroy(void* ptr) {
    // Written out by hand because this function returns void, which the macro's rnp_result_t and
    // error value do not fit.
    static std::atomic<void*> slot{nullptr};
    // The text must match the name in decltype; the compiler checks only the latter, where the
    // macro derives both from one name.
    auto* real = qv::platform::first_use_function<decltype(rnp_buffer_destroy)>(slot, qv::platform::kRnpLibrary,
                                                                                "rnp_buffer_destroy");
    // With no result to return, a failed lookup goes unreported and ptr is left untouched.
    if (real != nullptr) real(ptr);
}

}  // extern "C"
