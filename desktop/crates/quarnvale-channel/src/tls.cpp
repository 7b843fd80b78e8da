#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "crypto.hpp"
#include "fingerprint.hpp"
#include "pem.hpp"

namespace qv::channel {

namespace {

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

std::string ssl_error_text(std::string_view fallback) { return crypto::last_error_text(fallback); }

// Signatures whose digest no longer counts as secure.
bool weak_signature(X509* cert) {
  int md = NID_undef, pk = NID_undef;
  if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md, &pk) != 1) return false;
  return md == NID_sha1 || md == NID_md5 || md == NID_md4 || md == NID_md5_sha1;
}

// X.509 path validation to `roots` (the anchors need not be self-signed), then two rules of our own
// for every certificate of the path but its anchor: no SHA-1 (or weaker) signature, and an extended
// key usage, where present, that names `purpose_bit` itself (Server Gated Crypto does not count for
// server authentication). Success is std::nullopt; a refusal is the reason.
std::optional<std::string> validate_path(X509_STORE* roots, X509* leaf, STACK_OF(X509)* untrusted, int purpose,
                                         std::uint32_t purpose_bit, std::optional<std::time_t> now) {
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> vctx(X509_STORE_CTX_new());
  if (!vctx || X509_STORE_CTX_init(vctx.get(), roots, leaf, untrusted) != 1) {
    return ssl_error_text("the verifier cannot be set up");
  }
  X509_STORE_CTX_set_purpose(vctx.get(), purpose);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (now) X509_VERIFY_PARAM_set_time(param, *now);
  if (X509_verify_cert(vctx.get()) != 1) {
    std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));
    ERR_clear_error();
    return why;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(vctx.get());
  const int n = chain ? sk_X509_num(chain) : 0;
  for (int i = 0; i + 1 < n; ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (weak_signature(cert)) return std::string("certificate signature uses SHA-1 or a weaker digest");
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & purpose_bit) == 0) {
      return std::string("certificate is not valid for the required extended key usage");
    }
  }
  return std::nullopt;
}

// What a configured context keeps: the verifier, its identity and the shared refusal note.
struct ContextData {
  std::shared_ptr<const PinnedServerVerifier> verifier;
  std::shared_ptr<TlsRefusalNote> note;
};

void free_context_data(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ContextData*>(ptr);
}
void free_refusal(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int context_index() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_context_data);
  return idx;
}
int refusal_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_refusal);
  return idx;
}

// Notes a refusal of this handshake for the configuration and the connection.
void note_refusal(SSL* ssl, const ContextData* data, std::string_view refusal) {
  std::string text = "unexpected error: " + std::string(refusal);
  if (data && data->note) data->note->set(text);
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, refusal_index()));
  SSL_set_ex_data(ssl, refusal_index(), new std::string(std::move(text)));
}

// The TLS layer checks the server's handshake signature itself; of its refusals, the two that
// judge that signature read as the verifier's own.
std::optional<std::string_view> handshake_signature_refusal(unsigned long error) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return std::nullopt;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_WRONG_SIGNATURE_TYPE: return kUnadvertisedSignatureScheme;
    case SSL_R_BAD_SIGNATURE: return kBadHandshakeSignature;
    default: return std::nullopt;
  }
}

// A refusal belongs to one handshake: each new one starts without it. A fatal alert that the
// client sends carries the TLS layer's reason, still on the error queue.
void info_callback(const SSL* ssl, int where, int value) {
  SSL* mutable_ssl = const_cast<SSL*>(ssl);
  auto* data = static_cast<ContextData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    if (data && data->note) data->note->clear();
    delete static_cast<std::string*>(SSL_get_ex_data(mutable_ssl, refusal_index()));
    SSL_set_ex_data(mutable_ssl, refusal_index(), nullptr);
    return;
  }
  if ((where & SSL_CB_WRITE_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
  if (SSL_get_ex_data(mutable_ssl, refusal_index()) != nullptr) return;  // the verifier's own stands
  if (auto refusal = handshake_signature_refusal(ERR_peek_last_error())) note_refusal(mutable_ssl, data, *refusal);
}

int verify_callback(X509_STORE_CTX* store_ctx, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  auto* data = static_cast<ContextData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
  std::optional<std::string> refusal;
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (data == nullptr || data->verifier == nullptr) {
    refusal = "no pinned verifier is configured";
  } else if (leaf == nullptr) {
    refusal = "server certificate is unparseable";
  } else {
    refusal = data->verifier->verify_parsed(leaf, X509_STORE_CTX_get0_untrusted(store_ctx), std::nullopt);
  }
  if (!refusal) return 1;

  note_refusal(ssl, data, *refusal);
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

struct TlsClientConfig::Identity {
  std::vector<X509Ptr> chain;  // the device's own certificate first
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

// ---- PEM inputs -------------------------------------------------------------

Result<Pin> parse_fingerprint(std::string_view fingerprint) {
  auto hex = normalize_fingerprint(fingerprint);
  if (!hex) return std::move(hex).error();
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Pin pin{};
  for (std::size_t i = 0; i < pin.size(); ++i) {
    pin[i] = static_cast<std::uint8_t>((nibble(hex.value()[2 * i]) << 4) | nibble(hex.value()[2 * i + 1]));
  }
  return pin;
}

Result<std::vector<Der>> parse_certificates_pem(std::string_view pem) {
  PemReader reader(pem);
  std::vector<Der> out;
  while (true) {
    auto section = reader.next();
    if (!section) return ChannelFault::invalid_key_material(section.error());
    if (!section.value()) break;
    if (section.value()->label == "CERTIFICATE") out.push_back(std::move(section.value()->der));
  }
  if (out.empty()) return ChannelFault::invalid_key_material("no CERTIFICATE block in PEM input");
  return out;
}

Result<Der> parse_pkcs8_key_pem(std::string_view pem) {
  PemReader reader(pem);
  while (true) {
    auto section = reader.next();
    if (!section) return ChannelFault::invalid_key_material(section.error());
    if (!section.value()) return ChannelFault::invalid_key_material("no PRIVATE KEY (PKCS#8) block in PEM input");
    if (section.value()->label == "PRIVATE KEY") return std::move(section.value()->der);
  }
}

// ---- Verifier ---------------------------------------------------------------

PinnedServerVerifier::PinnedServerVerifier(std::shared_ptr<X509_STORE> roots, std::size_t root_count, Pin pinned)
    : roots_(std::move(roots)), root_count_(roots_ ? root_count : 0), pinned_(pinned) {}

std::optional<std::string> PinnedServerVerifier::verify_server_certificate(
    std::span<const std::uint8_t> end_entity_der, std::span<const Der> intermediates_der, std::time_t now) const {
  X509Ptr leaf = parse_der(end_entity_der);
  if (!leaf) {
    if (root_count_ > 0) return std::string("server certificate is unparseable");
    // Without roots only the fingerprint step runs, and it reports its own fault.
    auto fp = certificate_fingerprint(end_entity_der);
    return channel_fault_text(fp.error());
  }
  std::vector<X509Ptr> owned;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const Der& der : intermediates_der) {
    if (X509Ptr c = parse_der(der)) {
      sk_X509_push(untrusted, c.get());
      owned.push_back(std::move(c));
    }
  }
  auto verdict = verify_parsed(leaf.get(), untrusted, now);
  sk_X509_free(untrusted);
  return verdict;
}

std::optional<std::string> PinnedServerVerifier::verify_parsed(X509* end_entity, STACK_OF(X509)* untrusted,
                                                               std::optional<std::time_t> now) const {
  if (root_count_ > 0 && validate_path(roots_.get(), end_entity, untrusted, X509_PURPOSE_SSL_SERVER, XKU_SSL_SERVER, now)) {
    // The cause is not reported.
    return std::string("server certificate does not chain to the pinned CA");
  }

  int len = i2d_X509(end_entity, nullptr);
  Der der(len > 0 ? static_cast<std::size_t>(len) : 0);
  unsigned char* p = der.data();
  if (len <= 0 || i2d_X509(end_entity, &p) != len) {
    ERR_clear_error();
    return channel_fault_text(ChannelFault::invalid_key_material("server certificate cannot be encoded"));
  }
  auto fp = certificate_fingerprint(der);
  if (!fp) return channel_fault_text(fp.error());
  auto pin = parse_fingerprint(fp.value());
  if (!pin || pin.value() != pinned_) return std::string("server certificate fingerprint does not match the pin");
  return std::nullopt;
}

std::string PinnedServerVerifier::describe() const {
  std::string out = "PinnedServerVerifier { roots: " + std::to_string(root_count_) + " trust anchors, pinned: [";
  for (std::size_t i = 0; i < pinned_.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(pinned_[i]);
  }
  out += "] }";
  return out;
}

// ---- Refusal note -----------------------------------------------------------

void TlsRefusalNote::set(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}
std::optional<std::string> TlsRefusalNote::get() const {
  std::lock_guard lock(mu_);
  return text_;
}
void TlsRefusalNote::clear() {
  std::lock_guard lock(mu_);
  text_.reset();
}

std::optional<std::string> pinned_verifier_refusal(const SSL* ssl) {
  auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, refusal_index()));
  if (text == nullptr) return std::nullopt;
  return *text;
}

// ---- Configurations ---------------------------------------------------------

Result<void> TlsClientConfig::configure(SSL_CTX* ctx) const {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return ChannelFault::tls(ssl_error_text("protocol versions refused"));
  }
  // The floor is the pin's own, whatever the system's configuration set when the context was made:
  // below level 2 the TLS layer takes a SHA-1 handshake signature that was never offered (its
  // fallback for servers that ignore the offer). Strict mode would refuse it too, but it also
  // withholds the device certificate from a gateway whose certificate request it finds wanting.
  if (SSL_CTX_get_security_level(ctx) < 2) SSL_CTX_set_security_level(ctx, 2);
  // Offered to the server, and the only ones accepted from it.
  if (SSL_CTX_set1_sigalgs_list(ctx, std::string(kSignatureSchemes).c_str()) != 1) {
    return ChannelFault::tls(ssl_error_text("signature schemes refused"));
  }
  if (identity_) {
    if (SSL_CTX_use_certificate(ctx, identity_->chain.front().get()) != 1) {
      return ChannelFault::tls(ssl_error_text("client certificate refused"));
    }
    SSL_CTX_clear_chain_certs(ctx);
    for (std::size_t i = 1; i < identity_->chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, identity_->chain[i].get()) != 1) {
        return ChannelFault::tls(ssl_error_text("client certificate chain refused"));
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, identity_->key.get()) != 1) {
      return ChannelFault::tls(ssl_error_text("client private key refused"));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return ChannelFault::tls(ssl_error_text("client private key does not match the certificate"));
    }
  }
  // Replace whatever an earlier configure installed; the old data is freed here.
  delete static_cast<ContextData*>(SSL_CTX_get_ex_data(ctx, context_index()));
  if (SSL_CTX_set_ex_data(ctx, context_index(), new ContextData{verifier_, note_}) != 1) {
    return ChannelFault::tls(ssl_error_text("context data refused"));
  }
  // Without SSL_VERIFY_PEER a refusal of the callback would be ignored.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, nullptr);
  SSL_CTX_set_info_callback(ctx, info_callback);
  // A resumed session skips the verifier, and a session may outlive the configuration that
  // accepted it (a caller that reuses a context or a session cache under another pin): no
  // session is kept or offered.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return {};
}

TlsClientConfig TlsClientConfig::with_own_refusal_note() const {
  TlsClientConfig copy = *this;
  copy.note_ = std::make_shared<TlsRefusalNote>();
  return copy;
}

Result<TlsClientConfig> TlsClientConfig::build(std::shared_ptr<const PinnedServerVerifier> verifier,
                                               std::shared_ptr<const Identity> identity) {
  TlsClientConfig config;
  config.verifier_ = std::move(verifier);
  config.identity_ = std::move(identity);
  config.note_ = std::make_shared<TlsRefusalNote>();
  config.ctx_ = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!config.ctx_) return ChannelFault::tls(ssl_error_text("context cannot be created"));
  auto applied = config.configure(config.ctx_.get());
  if (!applied) return std::move(applied).error();
  return config;
}

Result<TlsClientConfig> pinned_client_config(std::string_view fingerprint) {
  auto pin = parse_fingerprint(fingerprint);
  if (!pin) return std::move(pin).error();
  return TlsClientConfig::build(std::make_shared<PinnedServerVerifier>(nullptr, 0, pin.value()), nullptr);
}

Result<TlsClientConfig> client_config_with_identity(std::string_view ca_pem, std::string_view fingerprint,
                                                    std::string_view device_cert_pem,
                                                    std::string_view device_key_pem) {
  auto ca = parse_certificates_pem(ca_pem);
  if (!ca) return std::move(ca).error();
  std::shared_ptr<X509_STORE> roots(X509_STORE_new(), X509_STORE_free);
  for (const Der& der : ca.value()) {
    X509Ptr cert = parse_der(der);
    if (!cert) return ChannelFault::invalid_key_material(ssl_error_text("CA certificate is unparseable"));
    if (X509_STORE_add_cert(roots.get(), cert.get()) != 1) {
      return ChannelFault::invalid_key_material(ssl_error_text("CA certificate refused as trust anchor"));
    }
  }
  auto pin = parse_fingerprint(fingerprint);
  if (!pin) return std::move(pin).error();
  auto verifier = std::make_shared<PinnedServerVerifier>(roots, ca.value().size(), pin.value());

  auto chain = parse_certificates_pem(device_cert_pem);
  if (!chain) return std::move(chain).error();
  auto key_der = parse_pkcs8_key_pem(device_key_pem);
  if (!key_der) return std::move(key_der).error();

  auto identity = std::make_shared<TlsClientConfig::Identity>();
  for (const Der& der : chain.value()) {
    X509Ptr cert = parse_der(der);
    if (!cert) return ChannelFault::tls(ssl_error_text("device certificate is unparseable"));
    identity->chain.push_back(std::move(cert));
  }
  const unsigned char* p = key_der->data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der->size())));
  if (p8) identity->key.reset(EVP_PKCS82PKEY(p8.get()));
  if (!identity->key) return ChannelFault::tls(ssl_error_text("device private key is unusable"));
  return TlsClientConfig::build(std::move(verifier), std::move(identity));
}

// ---- Device certificates ----------------------------------------------------

namespace {

// The trust anchor that a CA certificate stands for: its subject, its key and its name constraints,
// nothing else. The CA certificate's own validity, key usage, extended key usage and other
// extensions play no part, so the anchor is a certificate of its own that carries only those three
// (plus the CA flag and an open validity, which the X.509 layer asks of any anchor), signed with a
// throw-away key: an anchor's own signature is never checked.
std::unique_ptr<EVP_PKEY, PkeyFree> throwaway_key() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>(raw);
}

X509Ptr trust_anchor_of(X509* ca) {
  X509Ptr anchor(X509_new());
  std::unique_ptr<EVP_PKEY, PkeyFree> signer = throwaway_key();
  EVP_PKEY* key = X509_get0_pubkey(ca);
  if (!anchor || !signer || key == nullptr) return nullptr;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_TIME_new(), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> until(ASN1_TIME_new(), ASN1_TIME_free);
  bool ok = from && until && ASN1_TIME_set_string(from.get(), "19500101000000Z") == 1 &&
            ASN1_TIME_set_string(until.get(), "99991231235959Z") == 1 && X509_set_version(anchor.get(), 2) == 1 &&
            X509_set_serialNumber(anchor.get(), X509_get_serialNumber(ca)) == 1 &&
            X509_set_subject_name(anchor.get(), X509_get_subject_name(ca)) == 1 &&
            X509_set_issuer_name(anchor.get(), X509_get_issuer_name(ca)) == 1 &&
            X509_set1_notBefore(anchor.get(), from.get()) == 1 && X509_set1_notAfter(anchor.get(), until.get()) == 1 &&
            X509_set_pubkey(anchor.get(), key) == 1;
  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> bc(BASIC_CONSTRAINTS_new(), BASIC_CONSTRAINTS_free);
  ok = ok && bc;
  if (ok) {
    bc->ca = 1;
    ok = X509_add1_ext_i2d(anchor.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1;
  }
  const int nc = X509_get_ext_by_NID(ca, NID_name_constraints, -1);
  if (ok && nc >= 0) ok = X509_add_ext(anchor.get(), X509_get_ext(ca, nc), -1) == 1;
  ok = ok && X509_sign(anchor.get(), signer.get(), EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return anchor;
}

}  // namespace

Result<void, ClientCertificateRefusal> verify_client_certificate(std::span<const std::uint8_t> anchor_der,
                                                                 std::span<const std::uint8_t> certificate_der,
                                                                 std::time_t now) {
  using Stage = ClientCertificateRefusal::Stage;
  X509Ptr ca = parse_der(anchor_der);
  if (!ca) return ClientCertificateRefusal{Stage::Anchor, ssl_error_text("not a certificate")};
  X509Ptr leaf = parse_der(certificate_der);
  if (!leaf) return ClientCertificateRefusal{Stage::Certificate, ssl_error_text("not a certificate")};
  X509Ptr anchor = trust_anchor_of(ca.get());
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> roots(X509_STORE_new(), X509_STORE_free);
  if (!anchor || !roots || X509_STORE_add_cert(roots.get(), anchor.get()) != 1) {
    return ClientCertificateRefusal{Stage::Anchor, ssl_error_text("refused as trust anchor")};
  }
  // No purpose of the X.509 layer's: it would also judge the key usage of the device certificate.
  // The extended key usage, where present, must name client authentication (validate_path).
  if (auto why = validate_path(roots.get(), leaf.get(), nullptr, X509_PURPOSE_ANY, XKU_SSL_CLIENT, now)) {
    return ClientCertificateRefusal{Stage::Path, std::move(*why)};
  }
  return {};
}

}  // namespace qv::channel
