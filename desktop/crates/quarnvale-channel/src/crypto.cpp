/*
 * Wraps OpenSSL for digests, random bytes, certificate parsing and key generation. Objects from
 * the library are held in unique_ptr with the matching free function, so early returns release
 * them. DER output goes through one helper that answers an empty vector on failure, which the
 * callers turn into an error text. That text comes from OpenSSL's error queue, or from a fallback
 * when the queue is empty.
 */
#include "crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

namespace qv::channel::crypto {

namespace {
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };

// Calls the encoder twice, first for the length and then to write. The writing call advances the
// pointer it is given, so it gets a copy and not the vector's own.
template <typename T, typename F>
Bytes encode_der(T* obj, F i2d) {
  int len = i2d(obj, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (i2d(obj, &p) != len) return {};
  return out;
}
}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 20> sha1(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

bool random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string last_error_text(std::string_view fallback) {
  // Takes the earliest queued error and drops the rest, so that leftovers do not turn up in the
  // text of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<Bytes, std::string> certificate_spki_der(std::span<const std::uint8_t> der) {
  if (der.empty()) return std::string("empty certificate");
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return last_error_text("unparseable certificate");
  // d2i_X509 moves p past what it parsed, so any other position than the end means extra bytes.
  if (p != der.data() + der.size()) return std::string("trailing data after certificate");
  // The public key returned here still belongs to cert and must not be freed on its own.
  Bytes spki = encode_der(X509_get_X509_PUBKEY(cert.get()), i2d_X509_PUBKEY);
  if (spki.empty()) return last_error_text("certificate public key cannot be encoded");
  return spki;
}

Result<KeyPairDer, std::string> generate_p256_keypair() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1) {
    return last_error_text("key generator unavailable");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1 || raw == nullptr) return last_error_text("key generation failed");
  // From here the key has an owner, so the returns below release it.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

  KeyPairDer out;
  out.spki = encode_der(key.get(), i2d_PUBKEY);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key.get()));
  // If the conversion failed, pkcs8 stays empty and the check below reports it.
  if (p8) out.pkcs8 = encode_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO);
  if (out.spki.empty() || out.pkcs8.empty()) return last_error_text("key encoding failed");
  return out;
}

}  // namespace qv::channel::crypto
