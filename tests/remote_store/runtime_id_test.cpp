// Built into the POSIX and the Windows store tests: a gateway gets the same runtime id on either,
// whatever provider computes the digest.
#include <gtest/gtest.h>

#include <string>

#include "adapter/remote/store.hpp"

TEST(StoreIds, RuntimeIdKnownAnswers) {
    struct Case {
        std::string address;
        std::string fingerprint;
        const char* id;
    };
    const Case cases[] = {
        {"gw.example:7443", "00112233445566778899aabbccddeeff", "8bffe2a1ec91"},
        {"10.0.0.5:18090", "0123456789abcdef0123456789abcdef", "8b52f41e7acc"},
        {"", "", "6e340b9cffb3"},
        // The zero byte between the two keeps the split between address and fingerprint.
        {"ab", "c", "6c032e631d39"},
        {"a", "bc", "40bb547d936b"},
        // UTF-8 bytes as they are, with no conversion on the way.
        {"caf\u00e9.example:1", "00112233445566778899aabbccddeeff", "642fdf891c63"},
        // Longer than one digest block.
        {std::string(253, 'h') + ":65535", "ffffffffffffffffffffffffffffffff", "be65c4afa2a7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.substr(0, 20) + " " + c.fingerprint);
        EXPECT_EQ(qv::remote::runtime_id_for(c.address, c.fingerprint), c.id);
    }
}
