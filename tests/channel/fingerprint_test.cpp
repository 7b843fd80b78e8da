/*
 * Checks how key fingerprints are computed from certificates and public keys, along with the
 * base64 and PEM layers beneath them and the clean-up of typed fingerprints. Certificate and
 * public key paths must agree, because the fingerprint depends on the key and not on the
 * certificate around it. PEM input goes through text parsing and base64 decoding before hashing,
 * and a refusal at any tested stage comes back as a fault value. The fixture tests share one set
 * of certificates made once for the suite, so they must only read it.
 */
#include <gtest/gtest.h>

#include "base64.hpp"
#include "fingerprint.hpp"
#include "pairing.hpp"
#include "pem.hpp"
#include "support.hpp"
#include "tls.hpp"

namespace qv::channel {
namespace {

using testing::CertOptions;
using testing::make_certificate;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Lengths 0 to 6 cover every remainder modulo 3, and so the encodings with no, two and one padding
// characters.
TEST(Base64, RoundTripsAndRefusesLaxForms) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = base64_encode(bytes(s));
    auto dec = base64_decode_strict(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  // A fixed known value is needed too, since an encoder and decoder sharing the same mistake would
  // still round-trip.
  EXPECT_EQ(base64_encode(bytes("foobar")), "Zm9vYmFy");
  // Missing padding, stray padding, non-zero leftover bits, white space, foreign alphabets.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9=Zg==", "Zh==", "Zm9vYmE=x", "Zm9v YmFy", "Zm9v\nYmFy", "Zm-_", "===="}) {
    // In "Zh==" the h stands for 33, binary 100001, whose low four bits belong to no byte. The
    // strict decoder wants them zero, as in "Zg==", so that each byte string has one accepted
    // spelling.
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
  // The reported offset counts from zero: four valid characters come before the asterisk.
  auto err = base64_decode_strict("Zm9v*mFy");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().find("offset 4"), std::string::npos) << err.error();
}

// 100 bytes encode to 136 base64 characters, so the body needs lines of 64, 64 and 8. That
// exercises both the wrapping and a short last line.
TEST(Pem, WriterUsesCrLfAnd64CharacterLines) {
  std::vector<std::uint8_t> der(100, 0xAB);
  std::string pem = pem_encode("PUBLIC KEY", der);
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\r\n", 0), 0u);
  EXPECT_TRUE(pem.ends_with("-----END PUBLIC KEY-----\r\n"));
  std::size_t line_start = 0;
  while (line_start < pem.size()) {
    std::size_t end = pem.find("\r\n", line_start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - line_start, 64u);
    line_start = end + 2;
  }
  EXPECT_EQ(pem.find('\n'), pem.find("\r\n") + 1);
  // The loop above only finds CRLF pairs, so a lone LF inside a line would slip through it. This
  // one looks at each LF by itself.
  for (std::size_t i = 0; i < pem.size(); ++i) {
    if (pem[i] == '\n') {
      EXPECT_EQ(pem[i - 1], '\r');
    }
  }
  PemReader reader(pem);
  auto section = reader.next();
  // Two layers are checked: the outer result is false on malformed input, the inner one tells
  // whether a section was found.
  ASSERT_TRUE(section && *section);
  EXPECT_EQ((*section)->der, der);
}

TEST(Pem, ReaderReportsMalformedSections) {
  const char* cases[] = {
      "-----BEGIN CERTIFICATE-----\nAAAA\n",                                             // no END
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----BEGIN CERTIFICATE-----\n",                // BEGIN inside
      "-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----\n",                  // bad base64
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n",                  // label mismatch
  };
  for (const char* text : cases) {
    PemReader reader(text);
    EXPECT_FALSE(reader.next()) << text;
  }
}

// Holds a CA certificate, a leaf issued under it and a second leaf with the same key but another
// name. They are static so that the certificates are made once per suite and not once per test.
class FingerprintFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::Pem(make_certificate(testing::ca_options("ca"), nullptr));
    CertOptions leaf = testing::leaf_options("leaf");
    // The CA must exist before this call, as it is passed in as the issuer.
    leaf_ = new testing::Pem(make_certificate(leaf, ca_));
    // Reusing the first leaf's key is what makes the two fingerprints comparable; it has to be set
    // before the second certificate is made.
    leaf.key_pem = leaf_->key;
    leaf.common_name = "reissued";
    reissued_ = new testing::Pem(make_certificate(leaf, ca_));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete leaf_;
    delete reissued_;
  }
  static testing::Pem* ca_;
  static testing::Pem* leaf_;
  static testing::Pem* reissued_;
};
testing::Pem* FingerprintFixture::ca_ = nullptr;
testing::Pem* FingerprintFixture::leaf_ = nullptr;
testing::Pem* FingerprintFixture::reissued_ = nullptr;

TEST_F(FingerprintFixture, CertificateFingerprintMatchesIndependentComputation) {
  auto fp = certificate_pem_fingerprint(leaf_->cert);
  ASSERT_TRUE(fp) << channel_fault_text(fp.error());
  // Comparing with a separate helper catches a wrong hash input, which checks on length and
  // alphabet alone would miss.
  EXPECT_EQ(*fp, testing::reference_fingerprint(leaf_->cert));
  EXPECT_EQ(fp->size(), 32u);
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Same key, new certificate: same fingerprint.
  EXPECT_EQ(*certificate_pem_fingerprint(reissued_->cert), *fp);
  // A different key must give a different value, otherwise a constant result would pass the
  // comparison above.
  EXPECT_NE(*certificate_pem_fingerprint(ca_->cert), *fp);
}

TEST_F(FingerprintFixture, PemTextPicksFirstCertificateAfterOtherSections) {
  auto expected = *certificate_pem_fingerprint(leaf_->cert);
  // The private key section comes first here and has to be skipped, not treated as an error.
  EXPECT_EQ(*certificate_pem_fingerprint(leaf_->key + leaf_->cert), expected);
  EXPECT_EQ(*certificate_pem_fingerprint("junk before\n" + leaf_->cert + ca_->cert), expected);
  // Nothing after the first certificate is read, not even a broken section.
  EXPECT_EQ(*certificate_pem_fingerprint(leaf_->cert + "-----BEGIN CERTIFICATE-----\n"), expected);
  struct Case {
    std::string pem;
    std::string text;
  };
  const Case failures[] = {
      {"", "certificate or key material is invalid: no CERTIFICATE block in PEM input"},
      {leaf_->key, "certificate or key material is invalid: no CERTIFICATE block in PEM input"},
  };
  for (const auto& c : failures) {
    auto r = certificate_pem_fingerprint(c.pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(channel_fault_text(r.error()), c.text);
  }
  // Malformed sections and non-certificate contents are InvalidKeyMaterial with a reader's text.
  for (std::string bad : {std::string("-----BEGIN CERTIFICATE-----\nAAAA\n"),
                          std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    // The first text fails for want of an END line. The second is well-formed PEM, but AAAA
    // decodes to three zero bytes, which are no certificate, so it fails one stage later.
    auto r = certificate_pem_fingerprint(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ChannelFault::Kind::InvalidKeyMaterial);
  }
}

TEST_F(FingerprintFixture, CertificateDerMustBeExactlyOneCertificate) {
  auto der = parse_certificates_pem(leaf_->cert);
  ASSERT_TRUE(der);
  auto one = der->front();
  // The unchanged bytes must pass first, so that the refusals below can be put down to the one
  // byte added or removed.
  EXPECT_TRUE(certificate_fingerprint(one));
  auto trailing = one;
  trailing.push_back(0);
  EXPECT_EQ(certificate_fingerprint(trailing).error().kind(), ChannelFault::Kind::InvalidKeyMaterial);
  auto cut = std::vector<std::uint8_t>(one.begin(), one.end() - 1);
  EXPECT_FALSE(certificate_fingerprint(cut));
  EXPECT_FALSE(certificate_fingerprint({}));
}

TEST(PublicKeyPem, SameFingerprintAsCertificateOfThatKey) {
  auto pair = generate_device_keypair();
  ASSERT_TRUE(pair);
  auto from_key = public_key_pem_fingerprint(pair->public_key_pem);
  ASSERT_TRUE(from_key) << channel_fault_text(from_key.error());
  CertOptions options = testing::leaf_options("device");
  // Building the certificate around the generated private key gives both paths the same public key
  // to hash.
  options.key_pem = pair->private_key_pem;
  auto cert = make_certificate(options, nullptr);
  EXPECT_EQ(*certificate_pem_fingerprint(cert.cert), *from_key);
}

TEST(PublicKeyPem, LenientLayoutIsAccepted) {
  auto pair = *generate_device_keypair();
  std::string pem = pair.public_key_pem;
  auto expected = *public_key_pem_fingerprint(pem);
  std::string lf_only;
  for (char c : pem) {
    if (c != '\r') lf_only += c;
  }
  std::string indented;
  for (char c : lf_only) {
    indented += c;
    // The indent also follows the final newline, so this variant ends in three spaces after the
    // END line as well.
    if (c == '\n') indented += "   ";
  }
  std::string blank_lines = lf_only;
  // Puts an empty line and a line of two spaces between the BEGIN line and the body.
  blank_lines.insert(lf_only.find('\n') + 1, "\n  \n");
  for (const std::string& variant : {lf_only, indented, "prefix text " + pem, blank_lines, pem + "\n\n  \t"}) {
    auto r = public_key_pem_fingerprint(variant);
    ASSERT_TRUE(r) << variant << channel_fault_text(r.error());
    EXPECT_EQ(*r, expected);
  }
}

TEST(PublicKeyPem, RefusalsTable) {
  auto pem = generate_device_keypair()->public_key_pem;
  const std::string begin = "-----BEGIN PUBLIC KEY-----";
  const std::string end = "-----END PUBLIC KEY-----";
  // 62 characters on the first line: each line must decode alone.
  std::string body = pem.substr(begin.size() + 2, pem.find(end) - begin.size() - 2);
  std::string joined;
  for (char c : body) {
    if (c != '\r' && c != '\n') joined += c;
  }
  // 62 is not a multiple of 4, so the first line ends two characters into a group. Joined together
  // the body would be valid base64, but decoded line by line it has to fail.
  std::string split62 = begin + "\n" + joined.substr(0, 62) + "\n" + joined.substr(62) + "\n" + end + "\n";
  struct Case {
    std::string text;
    std::string expected;  // prefix of the fault text
  };
  // An END line ahead of BEGIN does not count as its end, and the RSA label does not match the
  // plain one. A second block is trailing data, whereas trailing white space is accepted by the
  // test above.
  const Case cases[] = {
      {"", "subject public key info is invalid: missing PUBLIC KEY BEGIN line"},
      {"-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
       "subject public key info is invalid: missing PUBLIC KEY BEGIN line"},
      {end + "\n" + begin + "\nAAAA\n", "subject public key info is invalid: missing PUBLIC KEY END line"},
      {pem + pem, "subject public key info is invalid: trailing data after PEM block"},
      {begin + "\n\n  \n" + end + "\n", "subject public key info is invalid: empty PEM body"},
      {begin + "\nAAA*\n" + end, "subject public key info is invalid: invalid base64: "},
      {split62, "subject public key info is invalid: invalid base64: "},
  };
  for (const auto& c : cases) {
    auto r = public_key_pem_fingerprint(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, because the base64 cases carry further decoder text after the
    // prefix.
    EXPECT_EQ(channel_fault_text(r.error()).rfind(c.expected, 0), 0u) << channel_fault_text(r.error());
  }
}

// No parsing happens at this level, so empty input is hashed like any other, while
// certificate_fingerprint refuses it. The result is the first 32 of the digest's 64 hex digits.
TEST(SpkiFingerprint, AnyBytesIncludingEmpty) {
  // SHA-256("") = e3b0c442 98fc1c14 9afbf4c8 996fb924 ...
  EXPECT_EQ(spki_fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb924");
}

// Separators may stand anywhere, even doubled or at the ends, and need not form even groups. What
// counts is that 32 hex digits remain, which come back in lower case.
TEST(NormalizeFingerprint, AcceptedForms) {
  const std::string canonical = "0123456789abcdef0123456789abcdef";
  const char* forms[] = {
      "0123456789abcdef0123456789abcdef",
      "0123456789ABCDEF0123456789ABCDEF",
      "0123:4567:89ab:cdef:0123:4567:89ab:cdef",
      "0123 4567 89AB CDEF 0123 4567 89ab cdef",
      "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef",
      "  \t0123456789abcdef0123456789abcdef\r\n",
      "\f0:1:2:3456789abcdef0123456789abcdef::",
  };
  for (const char* f : forms) {
    auto r = normalize_fingerprint(f);
    ASSERT_TRUE(r) << f;
    EXPECT_EQ(*r, canonical);
  }
}

// Length and alphabet are both checked: 31 digits plus "g" has the right length and still fails. A
// full 64-digit hash is refused, not cut short. The fault keeps the caller's text as typed,
// separators included.
TEST(NormalizeFingerprint, RefusalsCarryTheInputUnchanged) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  const std::string cases[] = {
      digits.substr(1),                   // 31
      digits + "0",                       // 33
      digits + digits,                    // whole SHA-256
      digits.substr(0, 16) + "\v" + digits.substr(16),
      "0123-4567-89ab-cdef-0123-4567-89ab-cdef",
      digits.substr(1) + "\xC3\xA9",      // non-ASCII
      digits.substr(1) + "g",
      "",
  };
  for (const auto& c : cases) {
    auto r = normalize_fingerprint(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().kind(), ChannelFault::Kind::InvalidFingerprint);
    EXPECT_EQ(r.error().detail(), c);
  }
}

// Colon, space, tab, LF, CR and form feed go; vertical tab and hyphen stay. The letters g to i
// stay too, so checking for hex digits is left to normalize_fingerprint.
TEST(StripSeparators, RemovesOnlyTheListedBytes) {
  EXPECT_EQ(strip_fingerprint_separators("a:b c\td\ne\rf\fg\vh-i"), "abcdefg\vh-i");
}

}  // namespace
}  // namespace qv::channel
