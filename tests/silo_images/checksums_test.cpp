/*
 * Checks streamed and one-shot SHA-256 against known digests, the checksum list parser against
 * accepted and refused texts, and the digest comparison.
 */
#include "adapter/silo_images/checksums.hpp"

#include <gtest/gtest.h>

namespace qv::silo_images {
namespace {

const std::string kA = std::string(64, 'a');
// The capital B lets the first list row show that parsing lower-cases hex, since it expects 64
// small b's.
const std::string kB = std::string("B").append(63, 'b');

TEST(Checksums, Sha256WhileStreaming) {
    Sha256 h;
    // The pieces join to "abc": the digest must not depend on the split, and an empty update adds
    // nothing.
    for (const char* piece : {"a", "bc", ""}) h.update(piece);
    EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Checksums, ChecksumLists) {
    struct Case {
        const char* name;
        std::string text;
        ChecksumList list;
        std::string error;
    };
    const Case cases[] = {
        {"text and binary marks, CRLF and blank lines", kA + "  manifest.json\r\n\n" + kB + " *pi/pi.tar\n   \n",
         {{"manifest.json", kA}, {"pi/pi.tar", std::string(64, 'b')}}, ""},
        {"no final line feed", kA + "  x", {{"x", kA}}, ""},
        {"empty", "", {}, ""},
        {"one blank between", kA + " x\n", {}, "SHA256SUMS is malformed at line 1"},
        {"short checksum", std::string("\n").append(kA.substr(1)).append("  x\n"), {}, "SHA256SUMS is malformed at line 2"},
        {"not hex", std::string(64, 'g') + "  x\n", {}, "SHA256SUMS is malformed at line 1"},
        {"no path", kA + "  \n", {}, "SHA256SUMS is malformed at line 1"},
        {"listed twice", kA + "  x\n" + kB + "  x\n", {}, "SHA256SUMS lists x twice"},
        {"listed twice, not UTF-8", kA + "  caf\xE9\n" + kB + "  caf\xE9\n", {}, "SHA256SUMS lists caf\uFFFD twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_checksum_list(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.list);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_TRUE(same_digest(kA, std::string(64, 'A')));
    EXPECT_FALSE(same_digest(kA, kB));
    // Two empty digests must not match, or a missing checksum would equal another missing one.
    EXPECT_FALSE(same_digest("", ""));
}

}  // namespace
}  // namespace qv::silo_images
