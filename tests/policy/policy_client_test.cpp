/*
 * Checks the policy client against FakePolicy, a local peer that answers as told and records the
 * raw requests it receives. A typical test sets the peer's answer, calls an operation through
 * client_for, then compares both the result and the recorded bytes or their number. Where a
 * request must be held back, the proof is that the record stays empty or stops at the page fetch.
 * The PolicyExchange tests go lower and feed hand-made response bytes, answers around the size cap
 * and peers that refuse, hang or dawdle, the last two under a scaled clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "adapter/policy/policy_client.hpp"
#include "fake_policy.hpp"
#include "platform/system/clock.hpp"

namespace pf = qv::platform;
namespace pl = qv::policy;
using namespace std::chrono_literals;
using qv::ServiceError;
using qv::peers::FakePolicy;

namespace {

// The two literals join into one JSON array with a single pending request, req-1, which the tests
// below look for or decide.
const char* kPending =
    R"([{"request_id":"req-1","request":{"workspace_id":"alpha","destination":"example.com","port":443,)"
    R"("protocol":"tcp"},"status":"pending","created_at":"2026-01-01T00:00:00Z"}])";

// Every call builds a new client, so one test can talk to the same peer with different tokens.
// Without a token argument the client sends no operator header.
pl::PolicyClient client_for(const FakePolicy& p, std::optional<std::string> token = std::nullopt) {
    auto c = pl::new_policy_client(p.address());
    EXPECT_TRUE(c);
    return pl::policy_client_with_token(std::move(*c), token);
}

// The headers must be empty or end with their own line break, because the break added after them
// forms the blank line that ends the head. With no headers and the body "[]" the result is
// "HTTP/1.1 200 OK\r\n\r\n[]".
std::string http(const std::string& status_line, const std::string& headers, const std::string& body) {
    return status_line + "\r\n" + headers + "\r\n" + body;
}

}  // namespace

// No peer runs here, so building a client has to succeed without a service listening at the
// address.
TEST(PolicyClient, ConstructionChecksTheAddressAndTrimsTheToken) {
    auto bad = pl::new_policy_client("10.0.0.1:18082");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), ServiceError::invalid_input("policy address must be a loopback host:port"));
    auto c = pl::new_policy_client("localhost:18082");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->require_operator_token);
    // The flag is off by default and is set by hand, so that the check after the next call shows
    // it survives a change of token.
    c->require_operator_token = true;
    auto with = pl::policy_client_with_token(*c, std::string("  tok \n"));
    EXPECT_EQ(with.operator_token, "tok");
    EXPECT_TRUE(with.require_operator_token);
    // A token of blanks trims to nothing and counts as no token, just like nullopt; both also
    // remove the token that the client already had.
    EXPECT_EQ(pl::policy_client_with_token(with, std::string("   ")).operator_token, std::nullopt);
    EXPECT_EQ(pl::policy_client_with_token(with, std::nullopt).operator_token, std::nullopt);
}

// Requests are compared byte for byte, so header order, the Content-Length of 0 on a GET and the
// absence of further headers are all fixed. The second request has no token and must lack the
// operator header altogether rather than carry an empty one.
TEST(PolicyClient, GetCarriesExactlyTheFixedHeaders) {
    FakePolicy policy;
    policy.set_pending_json(kPending);
    auto list = pl::policy_list_pending(client_for(policy, "tok"));
    ASSERT_TRUE(list) << qv::service_error_text(list.error());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].request.destination, "example.com");
    EXPECT_EQ(policy.raw_requests().at(0),
              "GET /requests HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n"
              "X-Quarnvale-Operator: tok\r\n\r\n");
    ASSERT_TRUE(pl::policy_list_audit(client_for(policy)));
    EXPECT_EQ(policy.raw_requests().at(1),
              "GET /audit HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST(PolicyClient, DecisionFetchesTheCsrfTokenThenPosts) {
    FakePolicy policy;
    policy.set_pending_json(kPending);
    // 600 seconds is the longest approval accepted; 601 is refused in a later test. The decision
    // takes two requests: the page that holds the CSRF token, then the POST that carries it.
    auto decided = pl::policy_decide(client_for(policy, "tok"), "req-1", pl::AllowFor{600});
    ASSERT_TRUE(decided) << qv::service_error_text(decided.error());
    EXPECT_EQ(decided->decision, "allow");
    EXPECT_TRUE(decided->expires_at.has_value());
    auto raw = policy.raw_requests();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 0\r\n"
                      "X-Quarnvale-Operator: tok\r\n\r\n");
    // The expected length is computed from this text, which is 45 bytes long, so a change to the
    // body needs no second edit.
    const std::string body = R"({"action":"allow_for","duration_seconds":600})";
    EXPECT_EQ(raw[1], "POST /requests/req-1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) +
                          "\r\nContent-Type: application/json\r\nX-Quarnvale-CSRF: csrf-token-1\r\n"
                          "X-Quarnvale-Operator: tok\r\n\r\n" + body);

    // The service keeps the decision in its history the way the console lists it.
    auto history = pl::policy_list_audit(client_for(policy, "tok"));
    ASSERT_TRUE(history) << qv::service_error_text(history.error());
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ((*history)[0].action, "decision");
    EXPECT_EQ((*history)[0].decision, "allow");
    EXPECT_EQ((*history)[0].request_id, "req-1");
    EXPECT_EQ((*history)[0].expires_at, decided->expires_at);
    EXPECT_TRUE(pl::policy_list_pending(client_for(policy, "tok"))->empty());
    // The request is no longer pending, yet a second decision on it is accepted here and added to
    // the history as entry 1. AllowOnce has no end time, unlike the AllowFor entry before it.
    ASSERT_TRUE(pl::policy_decide(client_for(policy, "tok"), "req-1", pl::AllowOnce{}));
    history = pl::policy_list_audit(client_for(policy, "tok"));
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[1].decision, "allow");
    EXPECT_EQ((*history)[1].expires_at, std::nullopt);
}

TEST(PolicyClient, PerSiloOperationsSendTheirBodies) {
    FakePolicy policy;
    auto c = client_for(policy);
    ASSERT_TRUE(pl::policy_set_workspace_default(c, "alpha", true));
    ASSERT_TRUE(pl::policy_set_workspace_default(c, "beta", false));
    // The flag maps true to "pending" and false to "allow". The peer keeps the JSON text as
    // received, which is why the quotes are part of the expected values.
    EXPECT_EQ(policy.defaults(), (std::map<std::string, std::string>{{"alpha", "\"pending\""}, {"beta", "\"allow\""}}));
    // The entries are deliberately unsorted and one contains a quote, so the check shows that
    // order is kept and that the text is escaped as JSON. An empty list is sent as [] and is not
    // the same as clearing the allowlist.
    ASSERT_TRUE(pl::policy_set_workspace_allowlist(c, "alpha", {"b.example:443", "a.example", "q\"uote"}));
    ASSERT_TRUE(pl::policy_set_workspace_allowlist(c, "beta", {}));
    EXPECT_EQ(policy.allowlists(), (std::map<std::string, std::string>{{"alpha", R"(["b.example:443","a.example","q\"uote"])"},
                                                                       {"beta", "[]"}}));
    ASSERT_TRUE(pl::policy_clear_workspace_default(c, "alpha"));
    ASSERT_TRUE(pl::policy_clear_workspace_allowlist(c, "alpha"));
    EXPECT_EQ(policy.defaults().count("alpha"), 0u);
    auto raw = policy.raw_requests();
    // Two defaults set, two allowlists set and two clears make 6 calls, each with a page fetch and
    // a change: 12 requests. A new call above this line must raise the count by 2.
    ASSERT_EQ(raw.size(), 12u);  // two connections per call
    EXPECT_EQ(raw.back(), "DELETE /workspace-allowlists/alpha HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                          "Content-Length: 0\r\nX-Quarnvale-CSRF: csrf-token-1\r\n\r\n");

    // Setting a default needs only a success status, so an empty 204 is enough. A decision has to
    // be read from the body, so the same empty answer is a protocol error there.
    policy.set_per_silo_status(204);
    EXPECT_TRUE(pl::policy_set_workspace_default(c, "alpha", true));
    policy.force_answer(204, "");
    auto decided = pl::policy_decide(c, "req-1", pl::Deny{});
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error(), ServiceError::protocol("policy service returned invalid decision response"));
}

TEST(PolicyClient, TokenRulesComeAfterInputChecksAndBeforeAnyConnection) {
    FakePolicy policy;
    auto c = client_for(policy);
    c.require_operator_token = true;
    // Each call breaks the token rule as well, so the kind of error reveals which check runs
    // first. The underscore in bad_id and the capital in Bad are input errors; only the
    // well-formed listing gets as far as the missing token.
    EXPECT_EQ(pl::policy_decide(c, "bad_id", pl::Deny{}).error().kind(), qv::ServiceErrorKind::InvalidInput);
    EXPECT_EQ(pl::policy_set_workspace_default(c, "Bad", true).error().kind(), qv::ServiceErrorKind::InvalidInput);
    EXPECT_EQ(pl::policy_list_pending(c).error(), ServiceError::operator_token_missing());
    // The duration also counts as input: 601 is one past the limit and is reported ahead of the
    // missing token.
    EXPECT_EQ(pl::policy_decide(c, "req-1", pl::AllowFor{601}).error(),
              ServiceError::invalid_input("approval duration must be between 1 and 600 seconds"));
    EXPECT_TRUE(policy.raw_requests().empty());
}

TEST(PolicyClient, HeaderValuesWithLineBreaksAreNeverSent) {
    FakePolicy policy;
    pl::PolicyClient c = client_for(policy);
    // The field is set directly, without the trimming of policy_client_with_token, so the line
    // break reaches the check made when a request is sent.
    c.operator_token = "tok\r\nX-Injected: 1";
    auto r = pl::policy_list_pending(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ServiceError::invalid_input("the operator token contains invalid characters"));
    EXPECT_TRUE(policy.raw_requests().empty());

    // Here the line break comes from the service's own page. The token is fetched and then
    // refused, so the POST that would have carried it in a header never goes out.
    policy.set_csrf_page("const csrf = \"x\r\nX-Injected: 1\"");
    auto decided = pl::policy_decide(client_for(policy), "req-1", pl::Deny{});
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error(), ServiceError::protocol("policy CSRF token contains invalid characters"));
    EXPECT_EQ(policy.raw_requests().size(), 1u);  // the page fetch only
}

TEST(PolicyClient, RejectionsAndTokenMismatch) {
    FakePolicy policy;
    policy.set_expected_operator_token("right");
    // The same peer refuses both calls, but only a client that sent a token gets the mismatch
    // error. Without a token, the service's own message is passed on.
    EXPECT_EQ(pl::policy_list_pending(client_for(policy, "wrong")).error(), ServiceError::operator_token_mismatch());
    EXPECT_EQ(pl::policy_list_pending(client_for(policy)).error(),
              ServiceError::service_rejected("operator token required"));
    EXPECT_TRUE(pl::policy_list_pending(client_for(policy, "right")));

    FakePolicy other;
    // The service's message is used only when the whole body is a JSON object whose error is a
    // string; blanks around it are allowed. A number, trailing text, an array, plain text or an
    // empty body falls back to the message with the status.
    struct Case {
        int status;
        std::string body, type;
        ServiceError error;
    } cases[] = {
        {500, R"({"error":"boom"})", "application/json", ServiceError::service_rejected("boom")},
        {500, "  {\"error\":\"spaced\"}\n", "application/json", ServiceError::service_rejected("spaced")},
        {500, "internal trouble", "text/plain", ServiceError::service_rejected("policy service returned status 500")},
        {500, R"({"error":42})", "application/json", ServiceError::service_rejected("policy service returned status 500")},
        {500, R"({"error":"a"} trailing)", "application/json",
         ServiceError::service_rejected("policy service returned status 500")},
        {401, "", "application/json", ServiceError::service_rejected("policy service returned status 401")},
        {404, R"(["error"])", "application/json", ServiceError::service_rejected("policy service returned status 404")},
    };
    for (const auto& c : cases) {
        other.force_answer(c.status, c.body, c.type);
        EXPECT_EQ(pl::policy_list_audit(client_for(other)).error(), c.error) << c.body;
    }
    // With a success status the body must parse, and each operation names what it expected, so the
    // same bad answer gives two different messages.
    other.force_answer(200, "not json", "text/plain");
    EXPECT_EQ(pl::policy_list_audit(client_for(other)).error(),
              ServiceError::protocol("policy service returned invalid audit history"));
    EXPECT_EQ(pl::policy_list_pending(client_for(other)).error(),
              ServiceError::protocol("policy service returned invalid pending requests"));
}

TEST(PolicyClient, ReadsChunkedAnswersFromTheHttpLibrary) {
    FakePolicy policy;
    policy.set_chunked(true);
    policy.set_pending_json(kPending);
    auto list = pl::policy_list_pending(client_for(policy));
    ASSERT_TRUE(list) << qv::service_error_text(list.error());
    EXPECT_EQ((*list)[0].request_id, "req-1");
}

TEST(PolicyExchange, ReadsHandMadeAnswers) {
    const std::string ok_head = "Content-Type: application/json\r\n";
    // The cases fix how leniently answers are read. "+201" counts as 201, and a missing or
    // non-numeric status as 500. Chunks are decoded only when the header has a space after the
    // colon and the value is chunked alone, in any case; otherwise the body stays raw. A chunk
    // size with an extension is refused. Bytes that are not UTF-8 are tolerated in the head but
    // not in the body.
    struct Case {
        std::string answer;
        std::optional<std::string> body;  // success with this body, else the error
        std::optional<ServiceError> error;
    } cases[] = {
        {http("HTTP/1.1 +201 Created", "", "[]"), "[]", std::nullopt},
        {http("HTTP/1.1 204 No Content", "", ""), "", std::nullopt},
        {http("HTTP/1.1 200 OK", "Transfer-Encoding: CHUNKED\r\n", "2\r\n[]\r\n0\r\n\r\n"), "[]", std::nullopt},
        {http("HTTP/1.1 200 OK", "Transfer-Encoding:chunked\r\n", "2\r\n[]\r\n0\r\n\r\n"), "2\r\n[]\r\n0\r\n\r\n",
         std::nullopt},
        // The Kelvin sign lower-cases to "k", in any number and next to other letters.
        {http("HTTP/1.1 200 OK", "TRANSFER-ENCODING: CHUN\xE2\x84\xAA" "ED\r\n", "2\r\n[]\r\n0\r\n\r\n"), "[]",
         std::nullopt},
        {http("HTTP/1.1 200 OK", "X-\xE2\x84\xAA\xE2\x84\xAA: \xE2\x84\xAA\r\nTransfer-Encoding: chunked\r\n",
              "2\r\n[]\r\n0\r\n\r\n"),
         "[]", std::nullopt},
        {http("HTTP/1.1 200 OK", "Transfer-Encoding: gzip, chunked\r\n", "raw"), "raw", std::nullopt},
        {http("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", "5;x\r\nhello\r\n"), std::nullopt,
         ServiceError::protocol("invalid chunk size")},
        {http("HTTP/1.1", "", "x"), std::nullopt, ServiceError::service_rejected("policy service returned status 500")},
        {http("HTTP/1.1 OK", "", R"({"error":"named"})"), std::nullopt, ServiceError::service_rejected("named")},
        {"HTTP/1.1 200 OK\r\nno end of head", std::nullopt,
         ServiceError::protocol("policy service returned an invalid response")},
        {"", std::nullopt, ServiceError::protocol("policy service returned an invalid response")},
        {http("HTTP/1.1 500 Oops", "", "\xFF"), std::nullopt,
         ServiceError::protocol("policy service returned a non-UTF-8 body")},
        {http("HTTP/1.1 200 \xFF", "", "ok"), "ok", std::nullopt},
    };
    for (const auto& c : cases) {
        // A new peer per case keeps one answer from affecting the next. Calling policy_exchange
        // directly returns the body unparsed, so bodies such as "raw" can be compared.
        FakePolicy policy("raw");
        policy.set_raw_answer(c.answer);
        auto r = pl::policy_exchange(client_for(policy), "GET", "/requests", std::nullopt, std::nullopt);
        if (c.body) {
            ASSERT_TRUE(r) << c.answer << " -> " << qv::service_error_text(r.error());
            EXPECT_EQ(r->body, *c.body);
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error(), *c.error) << c.answer;
        }
    }
}

TEST(PolicyExchange, KeepsAtMostOneMebibyte) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    FakePolicy policy("raw");
    // The cap counts the head too: the 19 bytes of head and the filler together reach it exactly,
    // and nothing is lost.
    policy.set_raw_answer(head + std::string(pl::kMaxPolicyAnswerBytes - head.size(), 'a'));
    auto whole = pl::policy_exchange(client_for(policy), "GET", "/", std::nullopt, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), pl::kMaxPolicyAnswerBytes - head.size());

    // Cut exactly between two chunks: the chunks before the cut are the body. Chunks are
    // "0003\r\nabc\r\n" (11 bytes); the first gets extra leading zeros to land on the cap.
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // With a cap of 1048576 bytes and the 47-byte head, room is 1048529: that is 95320 chunks of
    // 11 bytes and 9 bytes over, which become leading zeros of the first chunk size. The value
    // stays 3, so the body is 285960 bytes.
    const std::size_t room = pl::kMaxPolicyAnswerBytes - chunked_head.size();
    const std::size_t kept = room / 11;
    std::string answer = chunked_head + std::string(room % 11, '0') + "0003\r\nabc\r\n";
    for (std::size_t i = 1; i < kept; ++i) answer += "0003\r\nabc\r\n";
    ASSERT_EQ(answer.size(), pl::kMaxPolicyAnswerBytes);
    // This chunk and the closing zero chunk lie beyond the cap. The kept part therefore has no end
    // marker, yet it is accepted because it stops on a chunk boundary; a stray x in the body would
    // mean that bytes past the cap were used.
    policy.set_raw_answer(answer + "3\r\nxyz\r\n0\r\n\r\n");
    auto cut = pl::policy_exchange(client_for(policy), "GET", "/", std::nullopt, std::nullopt);
    ASSERT_TRUE(cut) << qv::service_error_text(cut.error());
    EXPECT_EQ(cut->body.size(), kept * 3);
    EXPECT_EQ(cut->body.find('x'), std::string::npos);

    // Cut inside chunk data.
    policy.set_raw_answer(answer.substr(0, answer.size() - 11) + "000A\r\n0123456789\r\n0\r\n\r\n");
    // Removing the last chunk frees 11 bytes below the cap. The new size line takes 6 of them,
    // which leaves room for only 5 of the 10 announced data bytes.
    auto inside = pl::policy_exchange(client_for(policy), "GET", "/", std::nullopt, std::nullopt);
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), ServiceError::protocol("truncated chunked response"));

    // A plain body cut at the cap fails the caller's read of it.
    policy.set_raw_answer(head + "[" + std::string(pl::kMaxPolicyAnswerBytes, ' ') + "]");
    // The closing bracket falls past the cap, so what remains is an open bracket and spaces, which
    // is not valid JSON. The error comes from parsing the list.
    auto plain = pl::policy_list_pending(client_for(policy));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), ServiceError::protocol("policy service returned invalid pending requests"));
}

TEST(PolicyExchange, UnreachableSilentAndSlowServices) {
    // A refused connection gives an error from the listing but a plain false from
    // policy_reachable.
    FakePolicy refused("refused");
    EXPECT_EQ(pl::policy_list_pending(client_for(refused)).error(),
              ServiceError::service_unavailable("policy service is unavailable"));
    EXPECT_FALSE(pl::policy_reachable(client_for(refused)));
    FakePolicy up;
    EXPECT_TRUE(pl::policy_reachable(client_for(up)));

    {
        pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.04));  // 5 s read time-out -> 0.2 s
        FakePolicy hang("hang");
        auto start = std::chrono::steady_clock::now();
        // The peer never answers, so the call can end only through the read time-out. Its message
        // differs from the one for a refused connection.
        EXPECT_EQ(pl::policy_list_pending(client_for(hang)).error(),
                  ServiceError::service_unavailable("policy service read failed"));
        // This measures real time, so it fails if the read ignores the scaled clock. The clock's
        // scope ends with the block, before the next one is installed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the read waited its unscaled 5 s";
    }

    // Slow but steady: each read waits far less than the time-out (5 s -> 2 s here), so the answer
    // arrives whole however slow the machine.
    pf::ScopedClock shorter(std::make_shared<pf::ScaledClock>(0.4));
    FakePolicy slow("slow");
    slow.set_raw_answer(http("HTTP/1.1 200 OK", "", "[]"));
    // The answer is 21 bytes, so pieces of 4 make six of them, and the client has to put the head
    // and the body together from several reads.
    slow.set_slow_piece(4);
    slow.set_slow_delay(20ms);
    auto r = pl::policy_list_pending(client_for(slow));
    ASSERT_TRUE(r) << qv::service_error_text(r.error());
    EXPECT_TRUE(r->empty());
}
