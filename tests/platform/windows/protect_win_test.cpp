#include <gtest/gtest.h>

#include "platform/system/protect.hpp"

namespace pf = qv::platform;

TEST(WindowsProtect, SealedSecretsOpenOnlyUnchanged) {
    const std::string secrets[] = {
        "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n",
        std::string("\0binary\xff\x01", 9),
        "",
    };
    for (const auto& secret : secrets) {
        auto sealed = pf::seal_for_user(secret);
        ASSERT_TRUE(sealed.ok) << sealed.error.text;
        if (!secret.empty()) {
            EXPECT_EQ(sealed.bytes.find(secret), std::string::npos) << "the secret shows in the clear";
        }
        auto opened = pf::open_for_user(sealed.bytes);
        ASSERT_TRUE(opened.ok) << opened.error.text;
        EXPECT_EQ(opened.bytes, secret);
    }
}

TEST(WindowsProtect, AlteredOrForeignBytesAreRefused) {
    const std::string secret = "device-key-material";
    auto sealed = pf::seal_for_user(secret);
    ASSERT_TRUE(sealed.ok);
    std::string altered = sealed.bytes;
    altered[altered.size() - 5] ^= 0x20;
    for (const auto& bytes : {altered, std::string("not sealed at all"), std::string()}) {
        auto opened = pf::open_for_user(bytes);
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(opened.error.kind, pf::ProtectFailure::Refused) << opened.error.text;
        EXPECT_FALSE(opened.error.text.empty());
        EXPECT_EQ(opened.error.text.find(secret), std::string::npos);
    }
}
