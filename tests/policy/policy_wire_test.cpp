// The pure parts of the policy exchange: chunked bodies and the CSRF page.
#include <gtest/gtest.h>

#include "adapter/policy/policy_client.hpp"

namespace pl = qv::policy;
using qv::ServiceError;

// The final zero chunk may be missing: input that ends right after a chunk yields what was
// gathered so far, so an empty body decodes to an empty string. The two bytes after chunk data are
// skipped whatever they are: in the third row XY stands where CRLF would, and the next size is
// read at `3`. After a zero chunk the rest is ignored.
TEST(PolicyChunked, DecodesAndRefuses) {
    using namespace std::string_literals;
    // Sizes are hexadecimal and must fit 64 bits. ffffffffffffffff still parses, so it fails as
    // truncated; a bounds check that added it to an offset would wrap. 10000000000000000 is one
    // digit longer and fails as a size.
    struct Case {
        std::string body;
        std::optional<std::string> decoded;  // nullopt: error below
        // Must be set where `decoded` is nullopt; the loop reads it only there.
        const char* error = nullptr;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5\r\nhello\r\n", "hello"},
        {"5\r\nhelloXY3\r\nabc\r\n0\r\n", "helloabc"},
        {"", ""},
        {" 5 \r\nhello\r\n0\r\ntrailer: x\r\n\r\njunk", "hello"},
        {"+5\r\nhello\r\n", "hello"},
        {"005\r\nhello\r\n", "hello"},
        {"5;ext=1\r\nhello\r\n", std::nullopt, "invalid chunk size"},
        {"A\r\nshort", std::nullopt, "truncated chunked response"},
        {"ffffffffffffffff\r\nab", std::nullopt, "truncated chunked response"},
        {"10000000000000000\r\nab", std::nullopt, "invalid chunk size"},
        {"0x5\r\nhello\r\n", std::nullopt, "invalid chunk size"},
        {"-5\r\nhello\r\n", std::nullopt, "invalid chunk size"},
        {"\r\nhello\r\n", std::nullopt, "invalid chunk size"},
        {"+\r\n", std::nullopt, "invalid chunk size"},
        {"5", std::nullopt, "truncated chunked response"},
        {"5\r\nhello", std::nullopt, "truncated chunked response"},
    };
    for (const auto& c : cases) {
        auto r = pl::decode_chunked_body(c.body);
        if (c.decoded) {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(*r, *c.decoded) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), ServiceError::protocol(c.error)) << c.body;
        }
    }
}

// The first `const csrf` decides: if its value is single-quoted the page is refused, even with a
// good one after it. The marker matches as a prefix, so `const csrfToken` yields its value too.
TEST(PolicyCsrf, ExtractsTheTokenOfTheFirstMarker) {
    // Blanks before the quote may be newlines or a no-break space (bytes C2 A0). Without a closing
    // quote the rest of the page is the token.
    struct Case {
        std::string page;
        std::optional<std::string> token;
        const char* error = nullptr;
    } cases[] = {
        {R"(<script>const csrf = "abc123";</script>)", "abc123"},
        {"const csrf =\n    \"tok\"", "tok"},
        {"const csrf=\xC2\xA0\"nbsp\"", "nbsp"},
        {"const csrf = \"unterminated", "unterminated"},
        {"const csrf = 'single'", std::nullopt, "policy CSRF token malformed"},
        {"const csrf = \"\"", std::nullopt, "policy CSRF token empty"},
        {"const csrf", std::nullopt, "policy CSRF token malformed"},
        {"const csrf = ", std::nullopt, "policy CSRF token malformed"},
        {"<html>no marker</html>", std::nullopt, "policy CSRF marker missing"},
        {"const csrf = 'x'; const csrf = \"good\"", std::nullopt, "policy CSRF token malformed"},
        {"const csrfToken = \"spaced\"", "spaced"},
    };
    for (const auto& c : cases) {
        auto r = pl::extract_csrf_token(c.page);
        if (c.token) {
            ASSERT_TRUE(r) << c.page;
            EXPECT_EQ(*r, *c.token);
        } else {
            ASSERT_FALSE(r) << c.page;
            EXPECT_EQ(r.error(), ServiceError::protocol(c.error)) << c.page;
        }
    }
}

// Only AllowFor carries its own duration; the other decisions send 0, so the body keeps the same
// two keys.
TEST(PolicyDecision, BodiesAndChecks) {
    EXPECT_EQ(pl::approval_decision_body(pl::AllowOnce{}), R"({"action":"allow_once","duration_seconds":0})");
    EXPECT_EQ(pl::approval_decision_body(pl::AllowFor{600}), R"({"action":"allow_for","duration_seconds":600})");
    EXPECT_EQ(pl::approval_decision_body(pl::AllowPermanent{}), R"({"action":"allow_permanent","duration_seconds":0})");
    EXPECT_EQ(pl::approval_decision_body(pl::Deny{}), R"({"action":"deny","duration_seconds":0})");

    // The ID is checked before the duration: `bad id` with AllowFor{0} breaks both rules and gets
    // id_error. Both limits are inclusive: 128 characters and 600 seconds pass, 129 and 601 do
    // not.
    const auto id_error = ServiceError::invalid_input("approval request ID must be a short alphanumeric token");
    const auto duration_error = ServiceError::invalid_input("approval duration must be between 1 and 600 seconds");
    struct Case {
        std::string id;
        pl::ApprovalDecision decision;
        std::optional<ServiceError> error;
    } cases[] = {
        {"a", pl::Deny{}, std::nullopt},
        {std::string(128, 'Z'), pl::AllowOnce{}, std::nullopt},
        {"req-1", pl::AllowFor{1}, std::nullopt},
        {"req-1", pl::AllowFor{600}, std::nullopt},
        {std::string(129, 'a'), pl::Deny{}, id_error},
        {"", pl::Deny{}, id_error},
        {"a_b", pl::Deny{}, id_error},
        {"a.b", pl::Deny{}, id_error},
        {"a/../b", pl::Deny{}, id_error},
        {"bad id", pl::AllowFor{0}, id_error},
        {"req-1", pl::AllowFor{0}, duration_error},
        {"req-1", pl::AllowFor{601}, duration_error},
    };
    for (const auto& c : cases) {
        auto r = pl::check_approval_request(c.id, c.decision);
        EXPECT_EQ(r.has_value(), !c.error.has_value()) << c.id;
        // A differing outcome is already reported above; error() may be read only when r holds
        // one.
        if (!r && c.error) {
            EXPECT_EQ(r.error(), *c.error) << c.id;
        }
    }
}
