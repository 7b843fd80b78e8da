/*
 * Checks how policy records are read from JSON, which errors a bad document gives, and how lists
 * are filtered by silo. The reading tests hand tables to run_record_cases, which compares either
 * the full error text or the rewritten JSON, then reads its own output again and expects an equal
 * value. The filter test builds records in memory instead, and the last test reads whole lists.
 */
#include "adapter/records/policy_records.hpp"

#include <gtest/gtest.h>

#include "record_case.hpp"

namespace qv {
namespace {

using testing::RecordCase;
using testing::run_record_cases;

// Compact and in the writer's field order, so it serves both as input and as expected output. Its
// 76 characters count towards error columns in documents that embed it, so editing it shifts those
// numbers.
const std::string kReq = R"({"workspace_id":"a","destination":"example.org","port":443,"protocol":"tcp"})";

// The port text is pasted in raw, which lets a case supply a string, null or boolean as well as a
// number. The value starts at column 46, so "65536" ends at column 50, the position its error
// reports.
std::string req_with_port(const std::string& port) {
    return R"({"workspace_id":"a","destination":"d","port":)" + port + R"(,"protocol":"tcp"})";
}

TEST(PolicyRecords, NetworkRequestPort) {
    // 65535 is the largest port accepted. A fraction or exponent makes the number floating point
    // even when its value is whole, so 4e2 is refused as 400.0. Keys match by exact case: "Port"
    // is ignored and the field then counts as missing. An array is accepted too, with its elements
    // taken in field order.
    run_record_cases<NetworkRequest>({
        {kReq, "", kReq},
        {req_with_port("0"), "", req_with_port("0")},
        {req_with_port("65535"), "", req_with_port("65535")},
        {req_with_port("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 50"},
        {req_with_port("70000"), "invalid value: integer `70000`, expected u16 at line 1 column 50"},
        {req_with_port("-1"), "invalid value: integer `-1`, expected u16 at line 1 column 47"},
        {req_with_port("443.0"), "invalid type: floating point `443.0`, expected u16 at line 1 column 50"},
        {req_with_port("4e2"), "invalid type: floating point `400.0`, expected u16 at line 1 column 48"},
        {req_with_port(R"("443")"), "invalid type: string \"443\", expected u16 at line 1 column 50"},
        {req_with_port("null"), "invalid type: null, expected u16 at line 1 column 49"},
        {req_with_port("true"), "invalid type: boolean `true`, expected u16 at line 1 column 49"},
        {R"({"workspace_id":"a","destination":"d","Port":443,"protocol":"tcp"})",
         "missing field `port` at line 1 column 65"},
        {R"(["a","d",443,"tcp"])", "", R"({"workspace_id":"a","destination":"d","port":443,"protocol":"tcp"})"},
        {R"(["a","d",443])", "invalid length 3, expected struct NetworkRequest with 4 elements at line 1 column 12"},
        {R"(["a","d",443,"tcp","x"])", "trailing characters at line 1 column 20"},
    });
}

// The decision and expires_at fields may be left out, reading as an empty string and null, and
// both are still written. An explicit null is refused for decision, so absent and null are not
// interchangeable there. In array form the first four elements are required, though the length
// error names all six.
TEST(PolicyRecords, PendingRequest) {
    const std::string minimal = R"({"request_id":"r1","request":)" + kReq + R"(,"status":"pending","created_at":"t"})";
    const std::string written =
        R"({"request_id":"r1","request":)" + kReq + R"(,"status":"pending","created_at":"t","decision":"","expires_at":null})";
    run_record_cases<PendingRequest>({
        {minimal, "", written},
        {R"({"request_id":"r1","request":)" + kReq +
             R"(,"status":"pending","created_at":"t","decision":"","expires_at":null})",
         "", written},
        {R"({"request_id":"r1","request":)" + kReq +
             R"(,"status":"allowed","created_at":"t","decision":"allow_for","expires_at":"t2"})",
         "",
         R"({"request_id":"r1","request":)" + kReq +
             R"(,"status":"allowed","created_at":"t","decision":"allow_for","expires_at":"t2"})"},
        {R"({"request_id":"r1","request":)" + kReq + R"(,"status":"pending","created_at":"t","decision":null})",
         "invalid type: null, expected a string at line 1 column 157"},
        {R"({"request_id":"r1","status":"pending","created_at":"t"})", "missing field `request` at line 1 column 54"},
        {R"({"request_id":"r1","request":"x","status":"pending","created_at":"t"})",
         "invalid type: string \"x\", expected struct NetworkRequest at line 1 column 32"},
        {R"({"request_id":"r1","request":null,"status":"pending","created_at":"t"})",
         "invalid type: null, expected struct NetworkRequest at line 1 column 33"},
        {R"(["r1",["a","d",443,"tcp"],"pending","t"])", "",
         R"({"request_id":"r1","request":{"workspace_id":"a","destination":"d","port":443,"protocol":"tcp"},)"
         R"("status":"pending","created_at":"t","decision":"","expires_at":null})"},
        {R"(["r1",["a","d",443,"tcp"],"pending"])",
         "invalid length 3, expected struct PendingRequest with 6 elements at line 1 column 35"},
        {R"(["r1",["a","d",443,"tcp"],"pending","t","",null,1])", "trailing characters at line 1 column 49"},
    });
}

// Arrays of two and of three elements both report length 3. The third position, request_id, has a
// default, so the first element that cannot be left out is request at index 3, and that index is
// the number reported.
TEST(PolicyRecords, AuditEvent) {
    run_record_cases<AuditEvent>({
        {R"({"time":"t","action":"decide","request":)" + kReq + "}", "",
         R"({"time":"t","action":"decide","request_id":"","request":)" + kReq + R"(,"decision":"","expires_at":null})"},
        {R"({"time":"t","action":"decide","request_id":"r"})", "missing field `request` at line 1 column 46"},
        {R"(["t","decide"])", "invalid length 3, expected struct AuditEvent with 6 elements at line 1 column 13"},
        {R"(["t","decide","r"])", "invalid length 3, expected struct AuditEvent with 6 elements at line 1 column 17"},
        {R"(["t","decide","",["a","d",1,"udp"]])", "",
         R"({"time":"t","action":"decide","request_id":"","request":{"workspace_id":"a","destination":"d","port":1,)"
         R"("protocol":"udp"},"decision":"","expires_at":null})"},
    });
}

// Sets just the id and the silo, the two fields the filter test looks at.
PendingRequest pending(const std::string& silo, const std::string& id) {
    PendingRequest p;
    p.request_id = id;
    p.request.workspace_id = silo;
    return p;
}

// Matching is exact: a different case, a trailing space or a longer name with the same prefix is
// dropped. An empty filter is no wildcard; it keeps the records whose silo is empty.
TEST(PolicyRecords, SiloFilterKeepsExactMatchesInOrder) {
    struct Case {
        std::vector<std::string> silos;
        std::string filter;
        std::vector<std::string> kept;  // request ids
    };
    const std::vector<Case> cases = {
        {{"alpha", "Alpha", "alpha ", "alpha-2", "alpha"}, "alpha", {"0", "4"}},
        {{"a", "b", "a"}, "a", {"0", "2"}},
        {{}, "a", {}},
        {{"a", "b"}, "c", {}},
        {{"", "a", ""}, "", {"0", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        std::vector<PendingRequest> list;
        std::vector<AuditEvent> events;
        // Ids are input positions, so the kept ids show both which records survived and their
        // order. Both lists get the same silos because the two filters must agree.
        for (std::size_t i = 0; i < c.silos.size(); ++i) {
            list.push_back(pending(c.silos[i], std::to_string(i)));
            AuditEvent e;
            e.request_id = std::to_string(i);
            e.request.workspace_id = c.silos[i];
            events.push_back(e);
        }
        std::vector<std::string> got;
        for (const auto& p : pending_requests_for_silo(list, c.filter)) got.push_back(p.request_id);
        EXPECT_EQ(got, c.kept);
        got.clear();
        for (const auto& e : audit_events_for_silo(events, c.filter)) got.push_back(e.request_id);
        EXPECT_EQ(got, c.kept);
    }
}

TEST(PolicyRecords, ListFailsOnOneBadElement) {
    const std::string good = R"({"request_id":"r1","request":)" + kReq + R"(,"status":"p","created_at":"t"})";
    auto ok = read_json_document<std::vector<PendingRequest>>("[" + good + "," + good + "]");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->size(), 2u);
    // The first element is valid, yet the whole read must fail rather than return a shortened
    // list.
    auto bad = read_json_document<std::vector<PendingRequest>>(
        "[" + good + R"(,{"request_id":"r2","request":)" + req_with_port("-1") + R"(,"status":"p","created_at":"t"}])");
    ASSERT_FALSE(bad);
    // Compares the message without its position, so the column inside this longer document does
    // not matter.
    EXPECT_EQ(bad.error().message, "invalid value: integer `-1`, expected u16");
}

}  // namespace
}  // namespace qv
