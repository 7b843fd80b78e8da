/*
 * Provides the portable half of the test support: a watchdog timer, certificates made with
 * OpenSSL, and file helpers. Certificates and keys cross the interface as PEM text, so a chain is
 * built by passing one make_certificate result as the issuer of the next, and OpenSSL objects stay
 * inside. In the watchdog, whoever first sets done_ under the mutex decides whether the callback
 * runs, which keeps it to one call at most.
 */
#include "support.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace qv::channel::testing {

Deadline::Deadline(std::chrono::milliseconds limit, std::function<void()> expire) : expire_(std::move(expire)) {
  thread_ = std::thread([this, limit] {
    std::unique_lock lock(mu_);
    // Returns the value of done_, so true means cancelled or already expired by expire_now().
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    done_ = true;
    // The callback runs without the lock, so it may take its time or even call expire_now(), which
    // then finds done_ set and returns.
    lock.unlock();
    // Set before the callback, so that a thread the callback wakes already sees expired() as true.
    expired_ = true;
    expire_();
  });
}

Deadline::~Deadline() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // Also waits for a callback still running on the timer thread, so whatever it captures by
  // reference must outlive this object.
  thread_.join();
}

// Runs the callback on the calling thread; the timer thread wakes, sees done_ and leaves.
void Deadline::expire_now() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notify_all();
  expired_ = true;
  expire_();
}

namespace {
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };

std::unique_ptr<EVP_PKEY, PkeyFree> load_key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<EVP_PKEY, PkeyFree>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<X509, X509Free> load_cert(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Any name other than "RSA-PSS" gives a P-256 key.
std::unique_ptr<EVP_PKEY, PkeyFree> fresh_key(const std::string& algorithm) {
  const bool pss = algorithm == "RSA-PSS";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(pss ? EVP_PKEY_RSA_PSS : EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  if (pss) {
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
  } else {
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
  }
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

template <typename F>
std::string to_pem(F write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  write(bio.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  if (value.empty()) return;
  X509V3_CTX ctx;
  // Hands the builder both certificates: "hash" is computed from the subject's public key and
  // "keyid" is taken from the issuer. The public key must therefore be set before extensions are
  // added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}
}  // namespace

Pem make_certificate(const CertOptions& o, const Pem* issuer) {
  auto key = o.key_pem.empty() ? fresh_key(o.key_algorithm) : load_key(o.key_pem);
  if (!key) throw std::runtime_error("no key");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Gives each certificate made in this process its own serial number. The counter has no lock, so
  // calls belong on one thread at a time.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Offsets are in seconds from now: the default of -1 day gives -86400, so the certificate is
  // already valid. A negative not_after_days makes an expired one.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.not_before_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.not_after_days * 86400L);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.common_name.c_str()),
                             -1, -1, 0);

  std::unique_ptr<X509, X509Free> issuer_cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> issuer_key;
  if (issuer) {
    issuer_cert = load_cert(issuer->cert);
    issuer_key = load_key(issuer->key);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
  } else {
    X509_set_issuer_name(cert.get(), name);
  }
  X509* signer_cert = issuer ? issuer_cert.get() : cert.get();
  add_ext(cert.get(), signer_cert, NID_basic_constraints, o.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // A CA without an explicit usage gets the signing usages; a leaf without one passes an empty
  // string, and add_ext then adds nothing.
  add_ext(cert.get(), signer_cert, NID_key_usage, o.is_ca && o.key_usage.empty() ? "critical,keyCertSign,cRLSign" : o.key_usage);
  add_ext(cert.get(), signer_cert, NID_ext_key_usage, o.extended_key_usage);
  add_ext(cert.get(), signer_cert, NID_subject_alt_name, o.subject_alt_name);
  add_ext(cert.get(), signer_cert, NID_name_constraints, o.name_constraints);
  add_ext(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), signer_cert, NID_authority_key_identifier, "keyid:always");
  // Must come last, as the signature covers every field and extension set above.
  X509_sign(cert.get(), issuer ? issuer_key.get() : key.get(), o.sha1_signature ? EVP_sha1() : EVP_sha256());

  Pem out;
  out.cert = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.key = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

std::string reference_fingerprint(const std::string& cert_pem) {
  auto cert = load_cert(cert_pem);
  if (!cert) return {};
  unsigned char* der = nullptr;
  // With a null pointer, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
  int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  unsigned char digest[32];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Half of the 32-byte digest, so 32 hex digits; a byte 0xa7 adds 'a' and then '7'.
  for (int i = 0; i < 16; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qv::channel::testing
