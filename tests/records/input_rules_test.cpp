/*
 * Checks the rules for silo creation input and the CreateSiloSpec builder that applies them. The
 * check functions are driven by tables of accepted and refused values, mostly on both sides of a
 * limit, and a refusal is compared with its message. The builder tests then chain steps with
 * and_then, where each step takes the spec and returns it changed or returns an error that ends
 * the chain.
 */
#include "adapter/records/input_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct RuleCase {
    std::string input;
    bool valid;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// An ID has 1 to 64 lowercase letters, digits or hyphens and may not start with a hyphen, though
// it may end with one. The last row is a UTF-8 letter outside ASCII, refused like other foreign
// bytes.
TEST(InputRules, SiloId) {
    const std::vector<RuleCase> cases = {
        {"a", true},        {"0abc", true},       {repeat('a', 64), true}, {"ab-", true},
        {"a--b", true},     {"", false},          {repeat('a', 65), false}, {"-ab", false},
        {"Ab", false},      {"a_b", false},       {"a.b", false},          {"a b", false},
        {"\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = check_silo_id(c.input);
        EXPECT_EQ(r.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(r.error().kind(), ServiceErrorKind::InvalidInput);
            EXPECT_EQ(r.error().text(), kSiloIdMessage);
        }
    }
    // The rows compare with the constant itself, so they would pass after any rewording; the fixed
    // length catches an edit that changes it.
    EXPECT_EQ(kSiloIdMessage.size(), 116u);
}

// Unlike a silo ID, an image ID may start with a hyphen.
TEST(InputRules, ImageIdAndConfigName) {
    const std::vector<RuleCase> images = {
        {"pi", true}, {"-pi", true}, {"pi-", true}, {repeat('z', 64), true},
        {"", false},  {repeat('z', 65), false},   {"Pi", false}, {"p_i", false},
    };
    for (const auto& c : images) {
        SCOPED_TRACE(c.input);
        auto r = check_image_id(c.input);
        EXPECT_EQ(r.has_value(), c.valid);
        if (!c.valid) { EXPECT_EQ(r.error().text(), kImageIdMessage); }
    }
    // Config names use uppercase letters, digits and underscores, and a digit may come first. The
    // limit is again 64.
    const std::vector<RuleCase> names = {
        {"API_KEY", true}, {"_X", true}, {"9LIVES", true}, {repeat('A', 64), true},
        {"", false},       {"api", false}, {"A-B", false}, {repeat('A', 65), false}, {"A B", false},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.input);
        auto r = check_config_name(c.input);
        EXPECT_EQ(r.has_value(), c.valid);
        if (!c.valid) { EXPECT_EQ(r.error().text(), kConfigNameMessage); }
    }
    EXPECT_EQ(kConfigNameMessage.size(), 51u);
}

// The match is exact: no trimming, no case folding, and an empty string does not fall back to a
// default.
TEST(InputRules, EgressPolicy) {
    const std::vector<RuleCase> cases = {
        {"allow", true}, {"deny", true}, {"Allow", false}, {" deny", false}, {"deny ", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = check_egress_policy(c.input);
        EXPECT_EQ(r.has_value(), c.valid);
        if (!c.valid) { EXPECT_EQ(r.error().text(), "default egress policy must be \"allow\" or \"deny\""); }
    }
    EXPECT_EQ(kEgressPolicyMessage.size(), 47u);
}

struct ValueCase {
    std::string name;
    std::string value;
    std::string error;  // empty: accepted
};

// The checks run in a fixed order: name, then length, then content. nul_long is too long and holds
// a NUL, and is reported as too long; a 65-letter name with a 9000-byte value is reported for its
// name.
TEST(InputRules, VariableAndSecretValues) {
    // The explicit length is needed: built from the literal alone, the string would end at the NUL
    // and be just `a`.
    std::string nul_short("a\0b", 3);
    std::string nul_long = repeat('x', 2049);
    nul_long[5] = '\0';
    const std::vector<ValueCase> variables = {
        {"V", "", ""},
        {"V", repeat('x', 2048), ""},
        {"V", repeat('x', 2049), "variable V is too long"},
        {"V", nul_long, "variable V is too long"},
        {"V", nul_short, "variable V contains an invalid character"},
        {"v", "fine", std::string(kConfigNameMessage)},
        {repeat('A', 65), repeat('x', 9000), std::string(kConfigNameMessage)},
        // Limits count bytes: 1024 two-byte characters fill the limit exactly.
        {"V", [] { std::string s; for (int i = 0; i < 1024; ++i) s += "\xC3\xA9"; return s; }(), ""},
        {"V", [] { std::string s = "x"; for (int i = 0; i < 1024; ++i) s += "\xC3\xA9"; return s; }(),
         "variable V is too long"},
    };
    for (const auto& c : variables) {
        // The trace shows the size instead of the value, which can be thousands of bytes long.
        SCOPED_TRACE(c.name + " / " + std::to_string(c.value.size()));
        auto r = check_variable(c.name, c.value);
        ASSERT_EQ(r.has_value(), c.error.empty());
        if (!r) { EXPECT_EQ(r.error().text(), c.error); }
    }
    // Secrets differ from variables in two ways: the limit is 8192 bytes, and a NUL is accepted.
    // The name rule is the same and applies to an empty value too.
    const std::vector<ValueCase> secrets = {
        {"S", repeat('x', 8192), ""},
        {"S", repeat('x', 8193), "secret S is too long"},
        {"S", nul_short, ""},
        {"s", "", std::string(kConfigNameMessage)},
    };
    for (const auto& c : secrets) {
        SCOPED_TRACE(c.name + " / " + std::to_string(c.value.size()));
        auto r = check_secret(c.name, c.value);
        ASSERT_EQ(r.has_value(), c.error.empty());
        if (!r) { EXPECT_EQ(r.error().text(), c.error); }
    }
}

// A new spec starts closed: egress is denied until a step allows it.
TEST(CreateSiloSpec, NewSetsDefaults) {
    auto spec = CreateSiloSpec::create("pi");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->image_id(), "pi");
    EXPECT_EQ(spec->id(), "");
    EXPECT_EQ(spec->egress_policy(), "deny");
    EXPECT_TRUE(spec->variables().empty());
    EXPECT_TRUE(spec->secrets().empty());

    auto bad = CreateSiloSpec::create("");
    ASSERT_FALSE(bad);
    // service_error_text puts the kind before the message, while text() gives the message alone.
    EXPECT_EQ(service_error_text(bad.error()), "invalid input: image ID must be a lowercase catalog identifier");
}

// std::move(s) hands the whole spec to the step, so what earlier steps set travels along in the
// returned value.
TEST(CreateSiloSpec, BuilderStepsChainAndStopAtTheFirstRefusal) {
    auto spec = CreateSiloSpec::create("pi")
                    .and_then([](CreateSiloSpec s) { return std::move(s).with_id(""); })
                    .and_then([](CreateSiloSpec s) { return std::move(s).with_egress_policy("allow"); })
                    .and_then([](CreateSiloSpec s) { return std::move(s).with_variable("MODE", "one"); })
                    .and_then([](CreateSiloSpec s) { return std::move(s).with_variable("MODE", "two"); })
                    .and_then([](CreateSiloSpec s) { return std::move(s).with_secret("MODE", "hidden"); });
    ASSERT_TRUE(spec);
    // with_id accepts the empty string, which check_silo_id itself refuses.
    EXPECT_EQ(spec->id(), "") << "an empty id is left for the runtime to choose";
    EXPECT_EQ(spec->egress_policy(), "allow");
    // Setting a name again replaces its value. Variables and secrets are kept in separate maps, so
    // MODE can be in both.
    EXPECT_EQ(spec->variables(), (StringMap{{"MODE", "two"}}));
    EXPECT_EQ(spec->secrets(), (StringMap{{"MODE", "hidden"}}));

    auto with_id = CreateSiloSpec::create("pi").and_then([](CreateSiloSpec s) { return std::move(s).with_id("box-1"); });
    ASSERT_TRUE(with_id);
    EXPECT_EQ(with_id->id(), "box-1");

    // The second step would fail as well, with its own message. The silo ID message together with
    // a count of 0 shows that its lambda was not even entered.
    int later_steps = 0;
    auto refused = CreateSiloSpec::create("pi")
                       .and_then([](CreateSiloSpec s) { return std::move(s).with_id("Bad"); })
                       .and_then([&](CreateSiloSpec s) {
                           ++later_steps;
                           return std::move(s).with_egress_policy("nope");
                       });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kSiloIdMessage);
    EXPECT_EQ(later_steps, 0);

    auto long_var = CreateSiloSpec::create("pi").and_then(
        [](CreateSiloSpec s) { return std::move(s).with_variable("TOKEN", std::string(2049, 'x')); });
    ASSERT_FALSE(long_var);
    EXPECT_EQ(service_error_text(long_var.error()), "invalid input: variable TOKEN is too long");
}

}  // namespace
}  // namespace qv
