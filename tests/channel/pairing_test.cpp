/*
 * Exercises the pairing exchange one function at a time: normalising a typed code, making the
 * device key pair, writing the request and reading the two kinds of answer. Most of the tests walk
 * a table of inputs, and refusals are checked by their text, so rewording an error message breaks
 * them. Keys are generated afresh on each run and can only be checked for shape, not against fixed
 * bytes. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fingerprint.hpp"
#include "pairing.hpp"
#include "pem.hpp"
#include "text.hpp"

namespace qv::channel {
namespace {

TEST(PairingCode, NormalisesToCanonicalForm) {
  struct Case {
    const char* typed;
    const char* canonical;
  };
  // The second row covers the look-alikes: 0, o and O become 0, while i, I, l and L become 1. So
  // "0oOiIlL19" gives three zeros, then five ones (four mapped, one typed), then 9.
  const Case cases[] = {
      {"abcdefghj", "ABCDEFGHJ"},
      {"0oOiIlL19", "000111119"},
      {"KMNPQRSTV", "KMNPQRSTV"},
      {"wxyz01234", "WXYZ01234"},
  };
  for (const auto& c : cases) {
    auto code = normalize_pairing_code(c.typed);
    // Fatal on failure, because the next line dereferences the result.
    ASSERT_TRUE(code) << c.typed;
    EXPECT_EQ(pairing_code_str(*code), c.canonical);
    // The canonical form is a fixed point.
    EXPECT_EQ(pairing_code_str(*normalize_pairing_code(c.canonical)), c.canonical);
  }
}

TEST(PairingCode, RefusalsTable) {
  struct Case {
    // A std::string and not a const char*, because one row holds a NUL byte in the middle and
    // needs its explicit length of 9.
    std::string typed;
    std::string text;
  };
  // The rows also fix the order of the checks. Length comes first and counts bytes: "ABCD EFGHJ"
  // is refused for its 10 bytes, not its space. Then the first bad character is named as it was
  // typed: "abcduf*hj" reports 'u', not 'U' or the later '*'. Literals such as "\x01" "EFGH" are
  // split because a hex escape would otherwise swallow the E and F as further digits.
  const Case cases[] = {
      {"", "pairing code is malformed: expected 9 chars, got 0"},
      {"ABCDEFGH", "pairing code is malformed: expected 9 chars, got 8"},
      {"ABCDEFGHJK", "pairing code is malformed: expected 9 chars, got 10"},
      {"ABCD-EFGH", "pairing code is malformed: invalid Crockford char '-'"},
      {"ABCD EFGHJ", "pairing code is malformed: expected 9 chars, got 10"},
      {" ABCDEFGH", "pairing code is malformed: invalid Crockford char ' '"},
      {"ABCDUFGHu", "pairing code is malformed: invalid Crockford char 'U'"},
      {"abcduf*hj", "pairing code is malformed: invalid Crockford char 'u'"},
      {"ABCD\tEFGH", "pairing code is malformed: invalid Crockford char '\\t'"},
      {"ABCD'EFGH", "pairing code is malformed: invalid Crockford char '\\''"},
      {"ABCD\\EFGH", "pairing code is malformed: invalid Crockford char '\\\\'"},
      {std::string("ABCD\0EFGH", 9), "pairing code is malformed: invalid Crockford char '\\0'"},
      {"ABCD\x01" "EFGH", "pairing code is malformed: invalid Crockford char '\\u{1}'"},
      {"ABCD\x7f" "EFGH", "pairing code is malformed: invalid Crockford char '\\u{7f}'"},
      // Seven symbols and one two-byte character: the first byte shows as its Latin-1 character.
      {"ABCDEFG\xC3\xA9", "pairing code is malformed: invalid Crockford char '\xC3\x83'"},
      {"ABCDEFG\xC2\x80", "pairing code is malformed: invalid Crockford char '\xC3\x82'"},
      {"ABCDEFGH\x80", "pairing code is malformed: invalid Crockford char '\\u{80}'"},
      {"ABCDEFGH\xA0", "pairing code is malformed: invalid Crockford char '\\u{a0}'"},
      {"ABCDEFGH\xAD", "pairing code is malformed: invalid Crockford char '\\u{ad}'"},
  };
  for (const auto& c : cases) {
    auto r = normalize_pairing_code(c.typed);
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(channel_fault_text(r.error()), c.text);
  }
}

TEST(DeviceKeyPair, FreshKeysInCrLfPem) {
  auto a = generate_device_keypair();
  auto b = generate_device_keypair();
  // Both results must hold a value before any member is read below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key_pem, b->public_key_pem);
  EXPECT_NE(a->private_key_pem, b->private_key_pem);
  // The reference points into the key pair a, which outlives the loop, so no PEM text is copied.
  struct Case {
    const std::string& pem;
    const char* label;
  };
  for (const Case& c : {Case{a->public_key_pem, "PUBLIC KEY"}, Case{a->private_key_pem, "PRIVATE KEY"}}) {
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
    EXPECT_EQ(c.pem.rfind(std::string("-----BEGIN ") + c.label + "-----\r\n", 0), 0u);
    EXPECT_TRUE(c.pem.ends_with(std::string("-----END ") + c.label + "-----\r\n"));
    // Checks both directions, so neither a bare line feed nor a bare carriage return passes. A
    // carriage return as the last byte would be compared with the terminating NUL and fail.
    for (std::size_t i = 0; i < c.pem.size(); ++i) {
      if (c.pem[i] == '\n') {
        ASSERT_EQ(c.pem[i - 1], '\r');
      }
      if (c.pem[i] == '\r') {
        ASSERT_EQ(c.pem[i + 1], '\n');
      }
    }
    PemReader reader(c.pem);
    auto section = reader.next();
    // The result of next() has two layers, and both must be filled before the label can be read.
    ASSERT_TRUE(section && *section);
    EXPECT_EQ((*section)->label, c.label);
  }
  // The SPKI names id-ecPublicKey on prime256v1: 30 59 30 13 06 07 2a8648ce3d0201 06 08 2a8648ce3d030107.
  PemReader reader(a->public_key_pem);
  auto spki = (*reader.next())->der;
  const std::vector<std::uint8_t> prefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                            0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  // Has to be fatal: std::equal reads prefix.size() bytes from spki without checking its end.
  ASSERT_GE(spki.size(), prefix.size());
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), spki.begin()));
  EXPECT_TRUE(public_key_pem_fingerprint(a->public_key_pem));
}

TEST(PairRequestWriter, CompactOrderedAndEscaped) {
  // The name holds a quote, a backslash and a two-byte UTF-8 character. The first two must come
  // out escaped and the third as its raw bytes.
  PairRequest req{"ABCDEFGHJ", {"desk\"top\\\xC3\xA9", "-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n"}};
  // Comparing the whole string also fixes the member order and the absence of spaces.
  EXPECT_EQ(write_pair_request(req),
            "{\"code\":\"ABCDEFGHJ\",\"device\":{\"name\":\"desk\\\"top\\\\\xC3\xA9\","
            "\"spki_pem\":\"-----BEGIN PUBLIC KEY-----\\r\\nAAAA\\r\\n\"}}");
}

TEST(PairResponseReader, AcceptsWellFormedAnswers) {
  // The second answer shows what is tolerated: another member order, white space around the
  // object, and unknown members. The "ca_pem" nested in "extra" neither counts as a duplicate nor
  // replaces the outer value.
  const char* ok[] = {
      R"({"server_fingerprint":"aa","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"})",
      "\r\n\t {\"device_key_pem\":\"k\",\"ca_pem\":\"c\",\"version\":[1,{\"x\":null}],"
      "\"device_cert_pem\":\"d\",\"server_fingerprint\":\"aa\",\"extra\":{\"ca_pem\":5}} \n\n",
  };
  for (const char* text : ok) {
    auto r = read_pair_response(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->server_fingerprint, "aa");
    EXPECT_EQ(r->ca_pem, "c");
    EXPECT_EQ(r->device_cert_pem, "d");
    EXPECT_EQ(r->device_key_pem, "k");
  }
}

TEST(PairResponseReader, RefusesEverythingElse) {
  // Strings with a length, since a const char* would end at the NUL in the last two rows and turn
  // them into well-formed answers. A repeated member is refused even when both values agree.
  const std::string bad[] = {
      R"({"server_fingerprint":"aa","ca_pem":"c","device_cert_pem":"d"})",
      R"({"server_fingerprint":1,"ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"})",
      R"({"server_fingerprint":"aa","ca_pem":null,"device_cert_pem":"d","device_key_pem":"k"})",
      R"({"server_fingerprint":"aa","ca_pem":["c"],"device_cert_pem":"d","device_key_pem":"k"})",
      R"({"server_fingerprint":"aa","ca_pem":{},"device_cert_pem":"d","device_key_pem":"k"})",
      R"({"server_fingerprint":"aa","ca_pem":"c","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"})",
      R"({"server_fingerprint":"aa","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"} {})",
      R"({"server_fingerprint":"aa","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"} x)",
      "\xEF\xBB\xBF{\"server_fingerprint\":\"aa\",\"ca_pem\":\"c\",\"device_cert_pem\":\"d\",\"device_key_pem\":\"k\"}",
      R"(["server_fingerprint"])",
      R"("text")",
      "",
      // The parser quotes the bytes it stopped at: a cut character, a Latin-1 byte.
      "{\"server_fingerprint\":\"\xF0\x9F\x98",
      "{\"server_fingerprint\":\"caf\xE9\"}",
      // What follows a NUL byte is part of the answer too.
      std::string(R"({"server_fingerprint":"aa","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"})") + '\0' + "junk",
      std::string(R"({"server_fingerprint":"aa","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"})") + '\0',
  };
  for (const std::string& text : bad) {
    auto r = read_pair_response(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().rfind("struct PairResponse", 0), 0u) << r.error();
    // The local variable text does not hide the namespace here: lookup of a name before :: ignores
    // variables.
    EXPECT_TRUE(text::is_valid_utf8(r.error())) << r.error();
  }
}

TEST(ChannelErrorReader, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* error;
  };
  // The error column is compared only in rows with ok set. An empty message is still a message,
  // whereas a null or missing one is refused.
  const Case cases[] = {
      {R"({"error":"pairing code expired"})", true, "pairing code expired"},
      {R"({"error":""})", true, ""},
      {R"({"code":403,"error":"nope"})", true, "nope"},
      {R"({"message":"nope"})", false, ""},
      {R"({"error":null})", false, ""},
      {"forbidden", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = read_channel_error(c.text);
    // Fatal, because the branches below read either the value or the error on the strength of
    // c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->error, c.error);
    } else {
      EXPECT_EQ(r.error().rfind("struct ChannelError", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace qv::channel
