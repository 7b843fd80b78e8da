// On Windows librnp is linked statically and runs on the program's own OpenSSL (its OpenSSL
// backend; the Linux build opens Debian's librnp, which brings a crypto library of its own). That
// backend loads OpenSSL's default provider by name for every key ring and unloads it when the ring
// goes, and once a provider has been loaded by name OpenSSL no longer falls back to the default one
// by itself: every digest of the program's own after the first signature check would fail. A
// digest set up once before the first ring activates the default provider as that fallback, which
// outlives the backend's loads and unloads. The link renames the program's calls of
// rnp_ffi_create to the function below (-Wl,--wrap).
#include <openssl/evp.h>
#include <rnp/rnp.h>

#include <mutex>

extern "C" {

rnp_result_t __real_rnp_ffi_create(rnp_ffi_t* ffi, const char* pub_format, const char* sec_format);

rnp_result_t __wrap_rnp_ffi_create(rnp_ffi_t* ffi, const char* pub_format, const char* sec_format) {
    static std::once_flag once;
    std::call_once(once, [] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (ctx != nullptr) EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_MD_CTX_free(ctx);
    });
    return __real_rnp_ffi_create(ffi, pub_format, sec_format);
}

}  // extern "C"
