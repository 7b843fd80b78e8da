// Per-user protection against a real Secret Service (run under tests/peers/with_keyring.sh), and
// without one (the NoSecretService cases, run with an unreachable session bus).
#include "platform/system/protect.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

namespace {

using qv::platform::open_for_user;
using qv::platform::ProtectFailure;
using qv::platform::seal_for_user;

bool keyring_run() { return std::getenv("QV_EXPECT_NO_SECRET_SERVICE") == nullptr; }

// The schema the platform layer keeps its wrapping key under; removing the item stands for a keyring
// that was reset, or a store copied from another account.
void forget_wrapping_key() {
    static const SecretSchema schema = {
        "com.torvelin42.quarnvale.DeviceKeyWrapping",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* error = nullptr;
    secret_password_clear_sync(&schema, nullptr, &error, "application", "quarnvale device keys", nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
}

const std::string kSecret = "-----BEGIN PRIVATE KEY-----\r\nMIGHAgEAMBMGByqGSM49\r\n-----END PRIVATE KEY-----\r\n";

TEST(Protect, SealsAndOpensForTheSameUser) {
    if (!keyring_run()) GTEST_SKIP();
    auto a = seal_for_user(kSecret);
    auto b = seal_for_user(kSecret);
    ASSERT_TRUE(a.ok) << a.error.text;
    ASSERT_TRUE(b.ok) << b.error.text;
    EXPECT_NE(a.bytes, b.bytes) << "every seal draws a fresh nonce";
    EXPECT_EQ(a.bytes.find("MIGH"), std::string::npos);
    for (const auto* sealed : {&a, &b}) {
        auto opened = open_for_user(sealed->bytes);
        ASSERT_TRUE(opened.ok) << opened.error.text;
        EXPECT_EQ(opened.bytes, kSecret);
    }
    auto empty = seal_for_user("");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(open_for_user(empty.bytes).bytes, "");
}

TEST(Protect, RefusesAlteredOrForeignData) {
    if (!keyring_run()) GTEST_SKIP();
    auto sealed = seal_for_user(kSecret);
    ASSERT_TRUE(sealed.ok) << sealed.error.text;
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string flipped = sealed.bytes;
    flipped[flipped.size() / 2] ^= 0x01;
    const Case cases[] = {
        {"one bit flipped", flipped},
        {"tag cut off", sealed.bytes.substr(0, sealed.bytes.size() - 16)},
        {"shorter than nonce and tag", sealed.bytes.substr(0, 27)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        auto r = open_for_user(c.bytes);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error.kind, ProtectFailure::Refused) << c.name;
        EXPECT_TRUE(r.bytes.empty()) << c.name;
    }

    // Without the wrapping key (a reset keyring, another account's store) nothing opens, and the
    // next seal makes a new key under which the old data stays closed.
    forget_wrapping_key();
    auto orphan = open_for_user(sealed.bytes);
    EXPECT_FALSE(orphan.ok);
    EXPECT_EQ(orphan.error.kind, ProtectFailure::Refused);
    EXPECT_EQ(orphan.error.text, "this user's keyring holds no device-key protection key");
    auto fresh = seal_for_user(kSecret);
    ASSERT_TRUE(fresh.ok) << fresh.error.text;
    EXPECT_TRUE(open_for_user(fresh.bytes).ok);
    EXPECT_EQ(open_for_user(sealed.bytes).error.kind, ProtectFailure::Refused);
}

TEST(NoSecretService, NeitherSealsNorOpens) {
    if (keyring_run()) GTEST_SKIP();
    auto sealed = seal_for_user(kSecret);
    EXPECT_FALSE(sealed.ok);
    EXPECT_EQ(sealed.error.kind, ProtectFailure::Unavailable);
    EXPECT_EQ(sealed.error.text.rfind("the Secret Service is not reachable: ", 0), 0u) << sealed.error.text;
    EXPECT_TRUE(sealed.bytes.empty());
    auto opened = open_for_user(std::string(64, 'x'));
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.kind, ProtectFailure::Unavailable);
}

}  // namespace
