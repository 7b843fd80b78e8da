// Include root: desktop/crates/quarnvale-channel/src.
// TLS client configurations that accept a gateway by its pinned key (and, once paired,
// by its chain to the gateway's CA as well) and optionally present a device identity.
//
// A TlsClientConfig owns a ready context (native_handle(), for SSL_new) and can apply the
// same settings to a context someone else owns:
//   - libcurl: use_tls_config(handle, config) from tls_curl.hpp, which also keeps libcurl from
//     reusing a connection or a session that another configuration accepted.
//   - Asio: asio::ssl::context ctx(asio::ssl::context::tls_client);
//           config.configure(ctx.native_handle());
// A configured context keeps the verifier alive by itself, so the config may be dropped first.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"

namespace qv::channel {

using Pin = std::array<std::uint8_t, 16>;
using Der = std::vector<std::uint8_t>;

// The handshake signature schemes that a configured context offers a server, in order of
// preference, and the only ones it accepts from it (none with SHA-1 or SHA-224). A server signature
// in another scheme is refused with kUnadvertisedSignatureScheme, one that does not verify with
// kBadHandshakeSignature, each read like a refusal of the verifier's.
inline constexpr std::string_view kUnadvertisedSignatureScheme = "signed handshake with unadvertised signature scheme";
inline constexpr std::string_view kBadHandshakeSignature = "handshake signature verification failed";
inline constexpr std::string_view kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

Result<Pin> parse_fingerprint(std::string_view fingerprint);
// Every CERTIFICATE section, in order (at least one).
Result<std::vector<Der>> parse_certificates_pem(std::string_view pem);
// The first "PRIVATE KEY" (PKCS#8) section.
Result<Der> parse_pkcs8_key_pem(std::string_view pem);

// Accepts a server by the fingerprint of its end-entity key; with roots, the chain must
// verify to one of them first. Immutable once built; safe on any thread.
class PinnedServerVerifier {
 public:
  // `roots` may be null or empty: then the pin alone decides.
  PinnedServerVerifier(std::shared_ptr<X509_STORE> roots, std::size_t root_count, Pin pinned);

  // Success is std::nullopt; a refusal is its text. The server name is never looked at.
  std::optional<std::string> verify_server_certificate(std::span<const std::uint8_t> end_entity_der,
                                                      std::span<const Der> intermediates_der,
                                                      std::time_t now) const;
  // The same check on certificates the TLS stack has already parsed.
  std::optional<std::string> verify_parsed(X509* end_entity, STACK_OF(X509)* untrusted,
                                           std::optional<std::time_t> now) const;

  // Diagnostic rendering: "PinnedServerVerifier { roots: <n> trust anchors, pinned: [..] }".
  std::string describe() const;

  const Pin& pinned() const { return pinned_; }
  std::size_t root_count() const { return root_count_; }

 private:
  std::shared_ptr<X509_STORE> roots_;
  std::size_t root_count_;
  Pin pinned_;
};

// The refusal of the latest handshake made with contexts configured from one config; each
// handshake starts by clearing it. Shared with the contexts, so it may be read after a failed
// handshake whoever ran it (for several handshakes at once, read pinned_verifier_refusal(ssl)).
class TlsRefusalNote {
 public:
  void set(std::string text);
  std::optional<std::string> get() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

class TlsClientConfig {
 public:
  // Installs protocol versions (TLS 1.2 and 1.3), the signature schemes, the pinned verifier
  // under SSL_VERIFY_PEER and the client identity, if any, and turns session caching and tickets
  // off (a resumed session would skip the verifier). Fails with Tls when the context refuses the
  // identity.
  Result<void> configure(SSL_CTX* ctx) const;

  // A context of this configuration's own, configured at build time.
  SSL_CTX* native_handle() const { return ctx_.get(); }
  const PinnedServerVerifier& verifier() const { return *verifier_; }
  bool has_identity() const { return identity_ != nullptr; }

  // The verifier's refusal in the latest handshake through this configuration, in the form
  // "unexpected error: <text>", or the TLS layer's refusal of the server's handshake signature in
  // that form; std::nullopt when it accepted or the handshake never got that far.
  std::optional<std::string> last_refusal() const { return note_->get(); }
  // Forgets it, for a caller that reads last_refusal() after its next attempt whatever stage
  // that attempt reaches.
  void clear_refusal() const { note_->clear(); }
  // The same configuration with a refusal note of its own, for handshakes that run beside others
  // of this configuration (one per libcurl handle of a pool). Contexts configured from the copy
  // note to the copy; its native_handle() stays the original's.
  TlsClientConfig with_own_refusal_note() const;

  struct Identity;
  static Result<TlsClientConfig> build(std::shared_ptr<const PinnedServerVerifier> verifier,
                                       std::shared_ptr<const Identity> identity);

 private:
  TlsClientConfig() = default;

  std::shared_ptr<const PinnedServerVerifier> verifier_;
  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<TlsRefusalNote> note_;
  std::shared_ptr<SSL_CTX> ctx_;
};

// Pin only, no client certificate: for pairing.
Result<TlsClientConfig> pinned_client_config(std::string_view fingerprint);

// CA chain check plus pin, presenting the device certificate chain and PKCS#8 key.
Result<TlsClientConfig> client_config_with_identity(std::string_view ca_pem, std::string_view fingerprint,
                                                    std::string_view device_cert_pem,
                                                    std::string_view device_key_pem);

// The pinned verifier's refusal on this connection ("unexpected error: <text>"), or the refusal of
// the server's handshake signature, if one refused.
std::optional<std::string> pinned_verifier_refusal(const SSL* ssl);

// Why a device certificate was refused: the anchor cannot be used, the certificate cannot be read,
// or the path does not verify. The text is the X.509 layer's reason.
struct ClientCertificateRefusal {
  enum class Stage { Anchor, Certificate, Path };
  Stage stage = Stage::Path;
  std::string text;
};

// Verifies `certificate_der` for client authentication against `anchor_der` alone, at `now`: the
// CA certificate serves only as a trust anchor (its subject, key and name constraints; not its
// validity or usages); the extended key usage must name client authentication where the
// certificate has one, and its key usage is not judged; no revocation, name or intermediate; SHA-1
// signatures refused. The server chain check of client_config_with_identity stays the X.509 one.
Result<void, ClientCertificateRefusal> verify_client_certificate(std::span<const std::uint8_t> anchor_der,
                                                                 std::span<const std::uint8_t> certificate_der,
                                                                 std::time_t now);

}  // namespace qv::channel
