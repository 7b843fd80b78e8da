/*
 * Checks what build_create_silo_spec accepts, the text of each refusal and the order of its
 * checks. A table row passes one set of arguments through a helper that flattens the result to the
 * refusal text or "ok". One set gives one text, so rows with several faults fix the order: the
 * count first, the image id ahead of the silo id, the policy ahead of the names, and variables
 * ahead of secrets. A last test reads the built spec back.
 */
#include "commands/host_bodies.hpp"

#include <gtest/gtest.h>

namespace qv::commands::host {
namespace {

// The index makes the names distinct, so the map has exactly n entries: numbered("V", 3) holds V0,
// V1 and V2.
StringMap numbered(const std::string& prefix, int n) {
    StringMap m;
    for (int i = 0; i < n; ++i) {
        std::string name = prefix;
        name += std::to_string(i);
        m.emplace(std::move(name), "v");
    }
    return m;
}

CreateSiloArgs args(std::string id, std::string policy, std::string image, StringMap vars = {}, StringMap secrets = {}) {
    return CreateSiloArgs{std::move(id), std::move(policy), std::move(image), std::move(vars), std::move(secrets), {}};
}

// The result is a variant in which a string means refusal; whatever else it holds counts as
// accepted.
std::string outcome(const CreateSiloArgs& a) {
    auto r = build_create_silo_spec(a);
    if (auto* text = std::get_if<std::string>(&r)) return *text;
    return "ok";
}

const std::string kSiloText =
    "invalid input: silo ID must start with a lowercase letter or digit and contain only lowercase letters, digits, and "
    "hyphens (max 64)";

TEST(CreateSiloSpecChecks, OrderAndTexts) {
    // Limits are tested on both sides: 9 + 7 = 16 values pass and 10 + 7 = 17 do not, likewise 64
    // and 65 characters for the silo ID, 2048 and 2049 for a variable, 8192 and 8193 for a secret.
    // A NUL is refused in a variable but allowed in a secret; its literal needs the explicit
    // length 3, or the string would end after "a".
    const struct {
        CreateSiloArgs args;
        std::string expected;
    } cases[] = {
        {args("s1", "deny", "pi"), "ok"},
        {args("", "allow", "pi"), "ok"},
        {args("s1", "deny", "pi", numbered("V", 10), numbered("S", 7)), "Too many configuration values."},
        {args("s1", "deny", "pi", numbered("V", 9), numbered("S", 7)), "ok"},
        // The count comes before every other check, even a bad image id.
        {args("S!", "x", "", numbered("v", 17)), "Too many configuration values."},
        {args("Bad", "deny", "Pi"), "invalid input: image ID must be a lowercase catalog identifier"},
        {args("Bad", "deny", "pi"), kSiloText},
        {args("-a", "deny", "pi"), kSiloText},
        {args(std::string(65, 'a'), "deny", "pi"), kSiloText},
        {args(std::string(64, 'a'), "deny", "pi"), "ok"},
        {args("s1", "Allow", "pi"), "invalid input: default egress policy must be \"allow\" or \"deny\""},
        {args("s1", "Allow", "pi", {{"bad", "v"}}), "invalid input: default egress policy must be \"allow\" or \"deny\""},
        {args("s1", "deny", "pi", {{"bad", "v"}}), "invalid input: configuration name must be an upper-case identifier"},
        {args("s1", "deny", "pi", {{"V", std::string(2048, 'x')}}), "ok"},
        {args("s1", "deny", "pi", {{"V", std::string(2049, 'x')}}), "invalid input: variable V is too long"},
        {args("s1", "deny", "pi", {{"V", std::string("a\0b", 3)}}), "invalid input: variable V contains an invalid character"},
        {args("s1", "deny", "pi", {}, {{"S", std::string(8192, 'x')}}), "ok"},
        {args("s1", "deny", "pi", {}, {{"S", std::string(8193, 'x')}}), "invalid input: secret S is too long"},
        {args("s1", "deny", "pi", {}, {{"S", std::string("a\0b", 3)}}), "ok"},
        {args("s1", "deny", "pi", {}, {{"s", "v"}}), "invalid input: configuration name must be an upper-case identifier"},
        // Variables are examined before secrets.
        {args("s1", "deny", "pi", {{"V", std::string(2049, 'x')}}, {{"bad", "v"}}), "invalid input: variable V is too long"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.args), c.expected) << c.args.id << "/" << c.args.image_id;
}

TEST(CreateSiloSpecChecks, SpecCarriesTheInput) {
    auto r = build_create_silo_spec(args("", "allow", "pi", {{"A", "1"}}, {{"K", "s"}}));
    // Stops the test on a refusal, since the std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<CreateSiloSpec>(r));
    const auto& spec = std::get<CreateSiloSpec>(r);
    // An empty id is valid input and stays empty in the spec; nothing is generated for it at this
    // stage.
    EXPECT_EQ(spec.id(), "");
    EXPECT_EQ(spec.egress_policy(), "allow");
    EXPECT_EQ(spec.image_id(), "pi");
    EXPECT_EQ(spec.variables().at("A"), "1");
    EXPECT_EQ(spec.secrets().at("K"), "s");
}

}  // namespace
}  // namespace qv::commands::host
