// The remote adapter against the fake gateway, paired as the desktop pairs: the exact envelopes and
// policy hops that reach the gateway (method, path, body, key order), what the adapter makes of the
// answers, the input checks that keep anything from being sent, and the failure table.
#include "adapter/remote/adapter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "fingerprint.hpp"
#include "gateway_peer.hpp"
#include "paired_gateway.hpp"

namespace qv::remote {
namespace {

using json = nlohmann::json;
using peers::GatewayPeer;
using testing::bodies;
using testing::requests_since;

// One text covers each way an ID can break the rule, be it length, first character or a character
// further on, so the cases below can share it.
const std::string kSiloIdText =
    "invalid input: silo ID must start with a lowercase letter or digit and contain only lowercase letters, digits, "
    "and hyphens (max 64)";

// Turns a result into a string so that tables can hold outcomes of different types. Success
// becomes a fixed text, so a call that should have failed and did not shows up as a plain
// mismatch.
template <class T>
std::string err_text(const ServiceResult<T>& r) {
    return r ? "no error" : service_error_text(r.error());
}

// What `shown` makes of the value, or the error's text: a gateway that fails fails the case
// instead of ending the program on an empty result.
template <class T, class F>
std::string or_error(const ServiceResult<T>& r, F shown) {
    return r ? shown(*r) : service_error_text(r.error());
}
std::string count(const auto& list) { return std::to_string(list.size()); }

// Keeps the order in which the silos came, so a comparison checks the order too. The comma goes
// before each id but the first, which makes an empty list an empty string.
std::string ids(const std::vector<Silo>& silos) {
    std::string out;
    for (const auto& s : silos) out += (out.empty() ? "" : ",") + s.id;
    return out;
}

// The silo's id sits in the nested request as workspace_id, and that is the field by which the
// adapter has to pick a silo's requests.
json pending(const std::string& request_id, const std::string& silo) {
    return {{"request_id", request_id}, {"request", {{"workspace_id", silo}, {"destination", "example.org"}}}};
}

// Each test gets its own gateway, a pairing made with it and an adapter built from that pairing.
// The usual course is to set a world, perhaps a fault, run one operation, and then look at three
// things: the outcome the caller sees, the requests the gateway recorded, and the world the
// gateway is left with.
class RemoteAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        paired = testing::pair_with(gateway);
        auto made = RemoteAdapter::create(paired);
        // Has to be fatal: the next line takes the value out of the result, and a fatal failure in
        // SetUp also keeps the test body from running without an adapter.
        ASSERT_TRUE(made) << service_error_text(made.error());
        adapter.emplace(std::move(*made));
        gateway.reset();  // the record starts empty; the paired device stays known
    }

    // The world for one case, with an empty record.
    void world(const json& w) {
        // The reset comes before the new world, so a case in a loop is not compared with the
        // requests of the case before it.
        gateway.reset();
        gateway.set_world(w.dump());
    }
    // This and the two filters below read the same record. The filters keep the order within one
    // path, but the order between a workspace request and a policy request is lost, so comparing
    // the two lists does not show which of them went first.
    json record() const { return requests_since(gateway); }
    std::vector<std::string> envelopes() const { return bodies(record(), "/v1/workspace"); }
    std::vector<std::string> hops() const { return bodies(record(), "/v1/policy"); }
    json world_now() const { return json::parse(gateway.world()); }

    // An adapter for the paired runtime at another address, e.g. a closed port.
    RemoteAdapter adapter_at(const std::string& address) const {
        // Only the address of the copy changes, so the keys and certificates stay those of the
        // pairing. The result of create is taken without a check, so the address must be one that
        // create accepts.
        StoredRuntime moved = paired;
        moved.address = address;
        return std::move(*RemoteAdapter::create(moved));
    }

    // Members are destroyed in reverse order, so the adapter goes before the gateway it talks to.
    GatewayPeer gateway;
    StoredRuntime paired;
    std::optional<RemoteAdapter> adapter;
};

// The policy envelope as the gateway must receive it, byte for byte. The body is put in as JSON
// and not as a quoted string, so callers pass it in compact form, and the default is the JSON null
// of a request without a body: hop("GET", "/requests") gives
// {"method":"GET","path":"/requests","body":null}.
std::string hop(const std::string& method, const std::string& path, const std::string& body = "null") {
    return R"({"method":")" + method + R"(","path":")" + path + R"(","body":)" + body + "}";
}

TEST_F(RemoteAdapterTest, WorkspaceOperationsSendTheBridgeEnvelopes) {
    using Run = std::function<std::string(const RemoteAdapter&)>;
    // Puts id, status and secret names on one line, so a case also shows what an operation left
    // alone: replacing API_KEY ends in "alpha stopped OLD API_KEY", which proves that OLD was
    // kept.
    auto silo = [](const ServiceResult<Silo>& s) {
        if (!s) return service_error_text(s.error());
        std::string names;
        for (const auto& n : s->secret_names) names += " " + n;
        return s->id + " " + s->status + names;
    };
    struct Case {
        const char* name;
        Run run;
        std::vector<std::string> envelopes;
        std::string outcome;
    };
    // The envelopes are compared as text, so key order counts, and a field that is not used has to
    // be left out rather than sent as null or empty. A restart is two envelopes, and the list
    // fixes their order. The id of 64 bytes is the longest one allowed: it goes out, and the
    // refusal that comes back is the gateway's own answer about a workspace it does not have.
    const Case cases[] = {
        {"list", [](const RemoteAdapter& a) { return or_error(a.list_silos(), ids); }, {R"({"method":"Status"})"}, "alpha,beta"},
        {"status", [&](const RemoteAdapter& a) { return silo(a.silo_status("alpha")); },
         {R"({"method":"Status","workspace_id":"alpha"})"}, "alpha stopped OLD"},
        {"start", [&](const RemoteAdapter& a) { return silo(a.start_silo("alpha")); },
         {R"({"method":"StartWorkspace","workspace_id":"alpha"})"}, "alpha running OLD"},
        {"stop", [&](const RemoteAdapter& a) { return silo(a.stop_silo("beta")); },
         {R"({"method":"StopWorkspace","workspace_id":"beta"})"}, "beta stopped"},
        {"recover", [&](const RemoteAdapter& a) { return silo(a.recover_silo("alpha")); },
         {R"({"method":"RecoverWorkspace","workspace_id":"alpha"})"}, "alpha running OLD"},
        {"restart: the stop, then the start, by id",
         [&](const RemoteAdapter& a) { return silo(a.restart_silo("beta")); },
         {R"({"method":"StopWorkspace","workspace_id":"beta"})", R"({"method":"StartWorkspace","workspace_id":"beta"})"},
         "beta running"},
        {"replace a secret: one pair, no clear_secrets",
         [&](const RemoteAdapter& a) { return silo(a.replace_silo_secret("alpha", "API_KEY", "s3\"cret")); },
         {R"({"method":"UpdateWorkspaceSecrets","workspace_id":"alpha","secrets":{"API_KEY":"s3\"cret"}})"},
         "alpha stopped OLD API_KEY"},
        {"clear a secret: one name, no secrets",
         [&](const RemoteAdapter& a) { return silo(a.clear_silo_secret("alpha", "OLD")); },
         {R"({"method":"UpdateWorkspaceSecrets","workspace_id":"alpha","clear_secrets":["OLD"]})"}, "alpha stopped"},
        {"images", [](const RemoteAdapter& a) { return or_error(a.list_images(), [](const auto& l) { return count(l) + " image"; }); },
         {R"({"method":"ListImages"})"}, "1 image"},
        {"bare destroy, no policy request",
         [](const RemoteAdapter& a) { return a.destroy_workspace("alpha") ? "destroyed" : "failed"; },
         {R"({"method":"DestroyWorkspace","workspace_id":"alpha"})"}, "destroyed"},
        {"a 64-byte id is sent", [&](const RemoteAdapter& a) { return silo(a.start_silo(std::string(64, 'a'))); },
         {R"({"method":"StartWorkspace","workspace_id":")" + std::string(64, 'a') + R"("})"},
         "service rejected request: workspace not found"},
    };
    // alpha is given no status and counts as stopped, beta runs. That lets start and stop each
    // show a change, and only alpha has a secret to keep or clear.
    const json silos = {{{"id", "alpha"}, {"secret_names", {"OLD"}}}, {{"id", "beta"}, {"status", "running"}}};
    // Taken from the pairing, so each recorded request can be tied to the certificate of this
    // device and not just to some client that got through.
    const std::string device = *channel::certificate_pem_fingerprint(paired.device_cert_pem);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because start, stop and the secret operations change the silos.
        world({{"silos", silos}, {"secrets", {{"alpha", {{"OLD", "x"}}}}}});
        EXPECT_EQ(c.run(*adapter), c.outcome);
        const json seen = record();
        EXPECT_EQ(envelopes(), c.envelopes);
        for (const auto& r : seen) {
            EXPECT_EQ(r["method"], "POST");
            EXPECT_EQ(r["path"], "/v1/workspace");
            EXPECT_EQ(r["headers"]["content-type"], "application/json");
            EXPECT_EQ(r["client_fingerprint"], device);
        }
    }
}

// Most cases hold one bad value. Two hold two bad values and so fix the order of the checks: the
// silo id is judged before the secret name, and the request id before the duration.
TEST_F(RemoteAdapterTest, InputRulesComeBeforeAnythingIsSent) {
    using Run = std::function<std::string(const RemoteAdapter&)>;
    // One byte over the limit of 64; the 64-byte id that passes is in the test before this one.
    const std::string long_id(65, 'a');
    const std::string name_text = "invalid input: configuration name must be an upper-case identifier";
    const std::string request_text = "invalid input: approval request ID must be a short alphanumeric token";
    const std::string duration_text = "invalid input: approval duration must be between 1 and 600 seconds";
    struct Case {
        const char* name;
        Run run;
        std::string text;
    };
    // Where a limit exists, the value just beyond it is used: 65 bytes for a silo id or a secret
    // name, 8193 for a secret value, 129 for a request id, and 0 and 601 seconds around the range
    // 1 to 600. Request ids refuse the underscore, the dot and the blank, while the hyphen is
    // fine, as r-1 below shows. The text about a long secret gives its name and not its value.
    const Case cases[] = {
        {"status, 65 bytes", [&](const RemoteAdapter& a) { return err_text(a.silo_status(long_id)); }, kSiloIdText},
        {"start, leading hyphen", [](const RemoteAdapter& a) { return err_text(a.start_silo("-a")); }, kSiloIdText},
        {"stop, capital", [](const RemoteAdapter& a) { return err_text(a.stop_silo("Alpha")); }, kSiloIdText},
        {"recover, empty", [](const RemoteAdapter& a) { return err_text(a.recover_silo("")); }, kSiloIdText},
        {"restart", [](const RemoteAdapter& a) { return err_text(a.restart_silo("a b")); }, kSiloIdText},
        {"destroy_workspace", [](const RemoteAdapter& a) { return err_text(a.destroy_workspace("A")); }, kSiloIdText},
        {"destroy", [](const RemoteAdapter& a) { return err_text(a.destroy_silo("Dev")); }, kSiloIdText},
        {"clear default, 65 bytes", [&](const RemoteAdapter& a) { return err_text(a.clear_workspace_default(long_id)); },
         kSiloIdText},
        {"clear requests", [](const RemoteAdapter& a) { return err_text(a.clear_silo_requests("Dev")); }, kSiloIdText},
        {"secret: the silo id before the name", [](const RemoteAdapter& a) { return err_text(a.clear_silo_secret("A", "a")); },
         kSiloIdText},
        {"secret name lower case", [](const RemoteAdapter& a) { return err_text(a.clear_silo_secret("alpha", "token")); },
         name_text},
        {"secret name empty", [](const RemoteAdapter& a) { return err_text(a.replace_silo_secret("alpha", "", "v")); },
         name_text},
        {"secret name of 65", [](const RemoteAdapter& a) { return err_text(a.replace_silo_secret("alpha", std::string(65, 'A'), "v")); },
         name_text},
        {"secret value of 8193 bytes",
         [](const RemoteAdapter& a) { return err_text(a.replace_silo_secret("alpha", "BIG", std::string(8193, 'x'))); },
         "invalid input: secret BIG is too long"},
        {"viewer", [](const RemoteAdapter& a) { return err_text(a.viewer_url("Dev")); }, kSiloIdText},
        {"terminal", [](const RemoteAdapter& a) { return err_text(a.terminal_ws_url("Dev")); }, kSiloIdText},
        {"request id of 129", [](const RemoteAdapter& a) { return err_text(a.decide_request(std::string(129, 'r'), policy::Deny{})); },
         request_text},
        {"request id empty", [](const RemoteAdapter& a) { return err_text(a.decide_request("", policy::AllowOnce{})); },
         request_text},
        {"request id with an underscore",
         [](const RemoteAdapter& a) { return err_text(a.decide_request("r_1", policy::AllowPermanent{})); }, request_text},
        {"request id with a dot", [](const RemoteAdapter& a) { return err_text(a.decide_request("r.1", policy::Deny{})); },
         request_text},
        {"request id with a space", [](const RemoteAdapter& a) { return err_text(a.decide_request("r 1", policy::Deny{})); },
         request_text},
        {"0 seconds", [](const RemoteAdapter& a) { return err_text(a.decide_request("r1", policy::AllowFor{0})); },
         duration_text},
        {"601 seconds", [](const RemoteAdapter& a) { return err_text(a.decide_request("r1", policy::AllowFor{601})); },
         duration_text},
        {"a bad request id wins over a bad duration",
         [](const RemoteAdapter& a) { return err_text(a.decide_request("r_1", policy::AllowFor{0})); }, request_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(*adapter), c.text);
    }
    // Checked once after all cases, so one request sent by any of them fails it. The comparison
    // needs an empty array: a default json value is null and would not be equal.
    EXPECT_EQ(record(), json::array());

    // The edges that pass: 8192 bytes of secret, a request id of 128 with capitals, 1 and 600 seconds.
    world({{"silos", {{{"id", "alpha"}}}}, {"pending", {pending(std::string(64, 'R') + std::string(64, 'r'), "alpha"),
                                                         pending("r-1", "alpha"), pending("r-2", "alpha")}}});
    EXPECT_TRUE(adapter->replace_silo_secret("alpha", "BIG", std::string(8192, 'x')));
    // Read from the gateway's world and not from the answer, so it shows that the whole value
    // arrived and not only that the call was accepted.
    EXPECT_EQ(world_now()["secrets"]["alpha"]["BIG"], std::string(8192, 'x'));
    EXPECT_TRUE(adapter->decide_request(std::string(64, 'R') + std::string(64, 'r'), policy::Deny{}));
    EXPECT_TRUE(adapter->decide_request("r-1", policy::AllowFor{1}));
    EXPECT_TRUE(adapter->decide_request("r-2", policy::AllowFor{600}));
    // All three decisions took effect: nothing is left of the three requests set above.
    EXPECT_EQ(world_now()["pending"], json::array());
}

TEST_F(RemoteAdapterTest, TheEnvelopeIsMeasuredBeforeItIsSent) {
    // Makes an envelope of an exact size. It is written once with an empty variable to learn the
    // size of everything else, and then the variable is filled with the difference. The letter x
    // needs no escape in JSON, so each one adds one byte. The wanted size must not be below the
    // bare one, since the subtraction is unsigned and would wrap.
    auto envelope_of = [](std::size_t bytes) {
        runtime::WireRequest q;
        q.method = "Status";
        q.variables["V"] = "";
        const std::size_t bare = runtime::write_wire_request(q).size();
        q.variables["V"] = std::string(bytes - bare, 'x');
        return q;
    };
    auto at_limit = envelope_of(kMaxWorkspaceEnvelopeBytes);
    // Checks the helper itself first, so a wrong size is not taken for a wrong limit in the
    // adapter.
    ASSERT_EQ(runtime::write_wire_request(at_limit).size(), kMaxWorkspaceEnvelopeBytes);
    // The limit is inclusive: an envelope of exactly that many bytes is still sent.
    EXPECT_TRUE(adapter->workspace_call(at_limit));
    ASSERT_EQ(envelopes().size(), 1u);
    EXPECT_EQ(envelopes()[0].size(), kMaxWorkspaceEnvelopeBytes);  // no line end after it

    gateway.reset();
    // One byte more is refused as the caller's input and not as an answer of the service, and the
    // record stays empty.
    EXPECT_EQ(err_text(adapter->workspace_call(envelope_of(kMaxWorkspaceEnvelopeBytes + 1))),
              "invalid input: the workspace envelope exceeds the request size limit");
    EXPECT_EQ(record(), json::array());
}

TEST_F(RemoteAdapterTest, WhatTheWorkspaceAnswersMeans) {
    // Answers handed over with a 200 status: the adapter's reading of them.
    struct Case {
        const char* name;
        std::string answer;
        std::function<std::string(const RemoteAdapter&)> run;
        std::string outcome;
    };
    // Used wherever the point is the answer and not the operation. Starting needs a silo in the
    // answer, so it also serves for the case where none comes back.
    auto start = [](const RemoteAdapter& a) { return err_text(a.start_silo("alpha")); };
    // The answer is judged in steps. Text that does not parse, or has no ok, is an invalid
    // response. With ok false the error text is passed on, even an empty one; the fixed sentence
    // is used only when there is no error field at all. With ok true an error field is ignored,
    // and what matters is the data: an operation on one silo fails without it, while a listing
    // without its list counts as empty. The probe asks for no more than ok.
    const Case cases[] = {
        {"not JSON", "<html>", start, "invalid service response: the remote runtime returned an invalid workspace response"},
        {"no ok", R"({"workspace":null})", start,
         "invalid service response: the remote runtime returned an invalid workspace response"},
        {"ok false without error", R"({"ok":false})", start, "service rejected request: the workspace service rejected the request"},
        {"ok false with an empty error", R"({"ok":false,"error":""})", start, "service rejected request: "},
        {"ok without the silo", R"({"ok":true})", start,
         "invalid service response: the workspace service did not return the silo"},
        {"secrets without the silo", R"({"ok":true,"workspaces":[]})",
         [](const RemoteAdapter& a) { return err_text(a.clear_silo_secret("alpha", "K")); },
         "invalid service response: the workspace service did not return the silo"},
        {"Status without workspaces lists nothing", R"({"ok":true})",
         [](const RemoteAdapter& a) { return or_error(a.list_silos(), [](const auto& l) { return "[" + ids(l) + "]"; }); }, "[]"},
        {"ListImages without images lists nothing", R"({"ok":true,"error":"ignored"})",
         [](const RemoteAdapter& a) { return or_error(a.list_images(), [](const auto& l) { return count(l); }); }, "0"},
        {"the probe takes any ok answer", R"({"ok":true,"workspaces":[{"id":"x","status":"odd","egress_policy":"","image_id":""}]})",
         [](const RemoteAdapter& a) { return a.probe() ? "answers" : "down"; }, "answers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault names no route or method, so it answers whatever the case sends. Building it
        // with json and dump escapes the answer, which may hold quotes, into one string.
        gateway.set_fault(json{{"name", "status"}, {"status", 200}, {"body", c.answer}}.dump());
        EXPECT_EQ(c.run(*adapter), c.outcome);
    }
}

TEST_F(RemoteAdapterTest, FailuresOfTheGatewayReachTheCallerUnchanged) {
    // Starts a gateway only to learn its address and lets it go at the end of the lambda, so the
    // address is well formed but nobody listens there any more.
    const std::string closed = [] {
        GatewayPeer gone;
        return gone.address();
    }();
    struct Case {
        const char* name;
        std::string fault;     // empty: the gateway at a closed port
        std::string workspace;  // start_silo's message; a final '*' ends a prefix
        std::string policy;     // list_network_requests'
        bool reached;           // the start reached the workspace service
    };
    const std::string here = gateway.address();
    // An error status gives the error text of a JSON body, or else a fixed sentence with the
    // number. An answer that cannot be read is named after the operation, so the two columns
    // differ there. The last case is the one to remember: the start took effect although the
    // caller got an error, so an error from the adapter does not prove that nothing happened.
    const Case cases[] = {
        {"gateway down", "", "service unavailable: the remote runtime at " + closed + " is unreachable",
         "service unavailable: the remote runtime at " + closed + " is unreachable", false},
        {"TLS refused: another key", R"({"name":"wrong-server-key"})",
         "service unavailable: the remote runtime at " + here + " is unreachable (TLS handshake refused: *",
         "service unavailable: the remote runtime at " + here + " is unreachable (TLS handshake refused: *", false},
        {"403 with an error body", R"({"name":"status","status":403,"body":"{\"error\":\"device revoked\"}"})",
         "service rejected request: device revoked", "service rejected request: device revoked", false},
        {"403 without a body", R"({"name":"status","status":403})",
         "service rejected request: the remote runtime rejected the request (status 403)",
         "service rejected request: the remote runtime rejected the request (status 403)", false},
        {"404 with plain text", R"({"name":"status","status":404,"body":"not here"})",
         "service rejected request: the remote runtime rejected the request (status 404)",
         "service rejected request: the remote runtime rejected the request (status 404)", false},
        {"an unreadable answer", R"({"name":"status","status":200,"body":"{\"ok\":"})",
         "invalid service response: the remote runtime returned an invalid workspace response",
         "invalid service response: the remote runtime returned invalid pending requests", false},
        {"an answer that is not UTF-8", R"({"name":"non-utf8"})",
         "invalid service response: the remote runtime returned a non-UTF-8 response",
         "invalid service response: the remote runtime returned a non-UTF-8 response", true},
    };
    // The TLS cases end in a detail that the test does not pin, so a final star compares only what
    // stands before it. The test for an empty text comes first because back() must not be called
    // on an empty string.
    auto matches = [](const std::string& got, const std::string& want) {
        if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
        return got == want;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world({{"silos", {{{"id", "alpha"}}}}});
        // Each case gets an adapter of its own. An empty fault selects the closed address, and the
        // gateway then sees nothing of the case, which is why its silo is still expected to be
        // stopped.
        const RemoteAdapter target = c.fault.empty() ? adapter_at(closed) : adapter_at(here);
        if (!c.fault.empty()) gateway.set_fault(c.fault);
        const std::string started = err_text(target.start_silo("alpha"));
        // The second call runs under the same fault as the first, so one case covers both the
        // workspace route and the policy route.
        const std::string listed = err_text(target.list_network_requests());
        EXPECT_TRUE(matches(started, c.workspace)) << started;
        EXPECT_TRUE(matches(listed, c.policy)) << listed;
        // The adapter stays usable: nothing is retried, nothing is remembered.
        gateway.clear_fault();
        // Asks the gateway itself whether the start took effect, whatever error the caller was
        // given.
        EXPECT_EQ(world_now()["silos"][0]["status"], c.reached ? "running" : "stopped");
    }
    // The loop used adapters of its own; this one was built in SetUp and works with the same
    // gateway once the faults are gone.
    EXPECT_TRUE(adapter->start_silo("alpha"));
}

TEST_F(RemoteAdapterTest, PolicyOperationsCarryTheLocalClientsRequestsAsHops) {
    using Run = std::function<std::string(const RemoteAdapter&)>;
    struct Case {
        const char* name;
        Run run;
        std::vector<std::string> hops;
        std::string outcome;
    };
    // The answer shows no more than allowed or denied. The three ways to allow give the same
    // outcome here, so only the expected hop tells them apart.
    auto decided = [](const ServiceResult<PendingRequest>& r) {
        return r ? r->request_id + " " + r->status : service_error_text(r.error());
    };
    // The audit filter works on the adapter's side: all three history cases send the same GET and
    // differ in what is kept of the answer. A decision names its duration even when it has none,
    // as 0. A body given to policy_call is parsed and written again, which drops blanks and line
    // ends; text that does not parse is sent as null, and it is then the service that refuses it.
    const Case cases[] = {
        {"pending list", [](const RemoteAdapter& a) { return or_error(a.list_network_requests(), [](const auto& l) { return count(l); }); },
         {hop("GET", "/requests")}, "3"},
        {"history, whole", [](const RemoteAdapter& a) { return or_error(a.list_network_audit(std::nullopt), [](const auto& l) { return count(l); }); },
         {hop("GET", "/audit")}, "2"},
        {"history of one silo", [](const RemoteAdapter& a) {
             return or_error(a.list_network_audit("beta"), [](const auto& l) { return l.empty() ? "none" : l[0].request_id; });
         },
         {hop("GET", "/audit")}, "h2"},
        {"history of a silo without events", [](const RemoteAdapter& a) { return or_error(a.list_network_audit("nobody"), [](const auto& l) { return count(l); }); },
         {hop("GET", "/audit")}, "0"},
        {"allow once", [&](const RemoteAdapter& a) { return decided(a.decide_request("r1", policy::AllowOnce{})); },
         {hop("POST", "/requests/r1", R"({"action":"allow_once","duration_seconds":0})")}, "r1 allowed"},
        {"allow for 600", [&](const RemoteAdapter& a) { return decided(a.decide_request("r1", policy::AllowFor{600})); },
         {hop("POST", "/requests/r1", R"({"action":"allow_for","duration_seconds":600})")}, "r1 allowed"},
        {"allow permanently", [&](const RemoteAdapter& a) { return decided(a.decide_request("r1", policy::AllowPermanent{})); },
         {hop("POST", "/requests/r1", R"({"action":"allow_permanent","duration_seconds":0})")}, "r1 allowed"},
        {"deny", [&](const RemoteAdapter& a) { return decided(a.decide_request("r1", policy::Deny{})); },
         {hop("POST", "/requests/r1", R"({"action":"deny","duration_seconds":0})")}, "r1 denied"},
        {"a decision the service refuses", [&](const RemoteAdapter& a) { return decided(a.decide_request("gone", policy::Deny{})); },
         {hop("POST", "/requests/gone", R"({"action":"deny","duration_seconds":0})")}, "service rejected request: request not found"},
        {"clear the default", [](const RemoteAdapter& a) { return a.clear_workspace_default("alpha") ? "cleared" : "failed"; },
         {hop("DELETE", "/workspace-defaults/alpha")}, "cleared"},
        {"a body is carried compactly",
         [](const RemoteAdapter& a) {
             return or_error(a.policy_call("POST", "/workspace-defaults/beta", " { \"decision\" : \"allow\" }\n"),
                             [](const std::string& body) { return body; });
         },
         {hop("POST", "/workspace-defaults/beta", R"({"decision":"allow"})")}, "{}"},
        {"a body that is not JSON travels as null",
         [](const RemoteAdapter& a) { return err_text(a.policy_call("POST", "/workspace-defaults/beta", "decision=allow")); },
         {hop("POST", "/workspace-defaults/beta")}, "service rejected request: decision must be \"allow\" or \"pending\""},
    };
    // Three requests and two events, so a count shows which list was read. The event of beta comes
    // second: a filter that let everything through would show h1 as its first entry and not h2.
    const json world_spec = {
        {"silos", {{{"id", "alpha"}}, {{"id", "beta"}}}},
        {"pending", {pending("r1", "alpha"), pending("r2", "beta"), pending("r3", "alpha")}},
        {"history",
         {{{"time", "2026-01-01T00:00:00Z"}, {"action", "decision"}, {"request_id", "h1"},
           {"request", {{"workspace_id", "alpha"}, {"destination", "a.example"}, {"port", 443}, {"protocol", "tcp"}}}},
          {{"time", "2026-01-01T00:00:01Z"}, {"action", "decision"}, {"request_id", "h2"},
           {"request", {{"workspace_id", "beta"}, {"destination", "b.example"}, {"port", 443}, {"protocol", "tcp"}}}}}},
        {"defaults", {{"alpha", "pending"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A decision takes r1 out of the pending list, so the next case on r1 needs the world set
        // again.
        world(world_spec);
        EXPECT_EQ(c.run(*adapter), c.outcome);
        EXPECT_EQ(hops(), c.hops);
        for (const auto& r : record()) {
            EXPECT_EQ(r["method"], "POST");
            EXPECT_EQ(r["path"], "/v1/policy");
            // The gateway's mutual TLS authorises these: no CSRF and no operator token travel.
            EXPECT_FALSE(r["headers"].contains("x-quarnvale-csrf"));
            EXPECT_FALSE(r["headers"].contains("x-quarnvale-operator"));
        }
    }
    // A decision moves the request into the history.
    world(world_spec);
    // Fatal on failure, because the lines after it read the last history entry, which is only
    // about r2 if the decision went through.
    ASSERT_TRUE(adapter->decide_request("r2", policy::Deny{}));
    const json after = world_now();
    EXPECT_EQ(after["pending"].size(), 2u);
    EXPECT_EQ(after["history"].back()["request_id"], "r2");
    EXPECT_EQ(after["history"].back()["decision"], "deny");
}

TEST_F(RemoteAdapterTest, UnreadablePolicyAnswers) {
    struct Case {
        const char* name;
        std::string answer;
        std::function<std::string(const RemoteAdapter&)> run;
        std::string outcome;
    };
    // Shows the count on success, so an empty list that was read can be told from a list that was
    // refused.
    auto listed = [](const RemoteAdapter& a) {
        auto r = a.list_network_requests();
        return r ? std::to_string(r->size()) + " pending" : service_error_text(r.error());
    };
    const std::string invalid_pending = "invalid service response: the remote runtime returned invalid pending requests";
    // White space after the list is fine, a second value after it is not. A single record without
    // its nested request spoils the whole list rather than being dropped from it. A decision has
    // to come back as a record, so null is refused there, while a DELETE succeeds without any
    // body.
    const Case cases[] = {
        {"an empty list", "[]", listed, "0 pending"},
        {"an empty list and a line feed", "[]\n", listed, "0 pending"},
        {"an object", "{}", listed, invalid_pending},
        {"a list and more", "[] []", listed, invalid_pending},
        {"a record without its request", R"([{"request_id":"r1","status":"pending","created_at":"t"}])", listed,
         invalid_pending},
        {"history that is not a list", R"({"error":"x"})",
         [](const RemoteAdapter& a) { return err_text(a.list_network_audit(std::nullopt)); },
         "invalid service response: the remote runtime returned invalid audit history"},
        {"a decision answered with null", "null",
         [](const RemoteAdapter& a) { return err_text(a.decide_request("r1", policy::Deny{})); },
         "invalid service response: the remote runtime returned an invalid decision response"},
        {"an empty answer to a DELETE is enough", "",
         [](const RemoteAdapter& a) { return a.clear_workspace_default("alpha") ? "cleared" : "failed"; }, "cleared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Limited to the policy route, and the status is 200 in all cases, so what is tested is
        // only how the body is read.
        gateway.set_fault(json{{"name", "status"}, {"status", 200}, {"body", c.answer}, {"route", "/v1/policy"}}.dump());
        EXPECT_EQ(c.run(*adapter), c.outcome);
    }
}

TEST_F(RemoteAdapterTest, DenyingASilosRequestsStopsAtTheFirstFailure) {
    // The order matters: r1 stands before the request that will fail, and r3 behind it, with one
    // of another silo in between.
    world({{"pending", {pending("r1", "alpha"), pending("r2", "alpha"), pending("x1", "beta"), pending("r3", "alpha")}}});
    // The route names one request, so the listing and the denial of r1 still get through.
    gateway.set_fault(R"({"name":"status","status":500,"body":"{\"error\":\"policy store busy\"}","route":"/requests/r2"})");
    EXPECT_EQ(err_text(adapter->clear_silo_requests("alpha")), "service rejected request: policy store busy");
    const std::string deny = R"({"action":"deny","duration_seconds":0})";
    // One listing, then the denials in listed order. The failure at r2 is returned at once, and r3
    // is not tried.
    EXPECT_EQ(hops(), (std::vector<std::string>{hop("GET", "/requests"), hop("POST", "/requests/r1", deny),
                                                hop("POST", "/requests/r2", deny)}));
    gateway.clear_fault();
    std::vector<std::string> left;
    const json after = world_now();
    for (const auto& p : after["pending"]) left.push_back(p["request_id"]);
    // r1 stays denied, as nothing is taken back after the failure. Calling again would list what
    // is left and go on from r2.
    EXPECT_EQ(left, (std::vector<std::string>{"r2", "x1", "r3"}));

    // A silo without requests costs the listing alone.
    world({{"pending", {pending("x1", "beta")}}});
    // The result is the number of requests denied, and 0 is a success and no error.
    EXPECT_EQ(or_error(adapter->deny_silo_pendings("alpha"), [](std::size_t n) { return std::to_string(n); }), "0");
    EXPECT_EQ(hops(), std::vector<std::string>{hop("GET", "/requests")});
}

TEST_F(RemoteAdapterTest, HealingDeniesTheRequestsOfVanishedSilos) {
    // p1 belongs to a silo that exists, while c1 and c2 name a silo c that is not there. Only
    // those two are orphans.
    const json world_spec = {{"silos", {{{"id", "a"}}, {{"id", "b"}}}},
                             {"pending", {pending("p1", "a"), pending("c1", "c"), pending("c2", "c")}}};
    world(world_spec);
    ::testing::internal::CaptureStderr();
    // The number counts the denials that succeeded: 2 here, and 1 further down, where c1 fails and
    // c2 is still denied.
    EXPECT_EQ(adapter->heal_orphan_pendings(), 2u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string deny = R"({"action":"deny","duration_seconds":0})";
    // A single Status lists all silos, however many orphans there are, and p1 is compared with
    // that list without a request of its own.
    EXPECT_EQ(envelopes(), std::vector<std::string>{R"({"method":"Status"})"});
    EXPECT_EQ(hops(), (std::vector<std::string>{hop("GET", "/requests"), hop("POST", "/requests/c1", deny),
                                                hop("POST", "/requests/c2", deny)}));
    EXPECT_EQ(world_now()["pending"].size(), 1u);

    // One denial fails: one line, and the next request is still handled.
    world(world_spec);
    // Only the denial of c1 fails; the listings before it and the denial of c2 are left alone.
    gateway.set_fault(R"({"name":"status","status":500,"body":"{\"error\":\"busy\"}","route":"/requests/c1"})");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(adapter->heal_orphan_pendings(), 1u);
    // A denial that fails shows up only here, with the id and the reason, since the function
    // returns a count and no error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "heal_orphan_pendings: could not deny orphan c1: service rejected request: busy\n");

    // With no silos at all every request is an orphan, whatever its status.
    world({{"pending", {pending("p1", "a"), {{"request_id", "p2"}, {"status", "allowed"}, {"request", {{"workspace_id", "b"}}}}}}});
    gateway.clear_fault();
    EXPECT_EQ(adapter->heal_orphan_pendings(), 2u);

    // Listings that fail end it silently.
    world(world_spec);
    // The silos can be listed here and the pending requests cannot. At the closed port further
    // down even the silos cannot be listed.
    gateway.set_fault(R"({"name":"status","status":500,"route":"/v1/policy"})");
    ::testing::internal::CaptureStderr();
    // A caller cannot tell this 0 from the 0 of a runtime where there was nothing to heal.
    EXPECT_EQ(adapter->heal_orphan_pendings(), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(adapter_at("127.0.0.1:1").heal_orphan_pendings(), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RemoteAdapterTest, HealingNeedsAnAnswerThatListsTheSilos) {
    // Without the list nothing is known about which silos exist: no request is an orphan. The
    // listing itself still reads such an answer as no silos.
    const json world_spec = {{"silos", {{{"id", "a"}}}}, {"pending", {pending("p1", "a"), pending("c1", "c")}}};
    // A list that is left out and a list that is null must be treated alike.
    for (const char* answer : {R"({"ok":true})", R"({"ok":true,"workspaces":null})"}) {
        SCOPED_TRACE(answer);
        world(world_spec);
        // Limited to Status, so a pending listing or a denial would reach the gateway and show up
        // in the record.
        gateway.set_fault(json{{"name", "status"}, {"status", 200}, {"body", answer}, {"method", "Status"}}.dump());
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(adapter->heal_orphan_pendings(), 0u);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // Not even the pending requests are asked for: the list of silos comes first, and without
        // it the run ends.
        EXPECT_EQ(hops(), std::vector<std::string>{});
        // This is why healing cannot rely on list_silos alone. There a list that was not sent and
        // a list without entries look the same, and both p1 and c1 would be denied.
        EXPECT_EQ(or_error(adapter->list_silos(), ids), "");
        gateway.clear_fault();
        EXPECT_EQ(world_now()["pending"].size(), 2u);
    }
    // An empty list is a list: every request is an orphan.
    world({{"pending", {pending("p1", "a")}}});
    // The same method and status as above; only the empty list makes the difference.
    gateway.set_fault(R"({"name":"status","status":200,"body":"{\"ok\":true,\"workspaces\":[]}","method":"Status"})");
    EXPECT_EQ(adapter->heal_orphan_pendings(), 1u);
}

TEST_F(RemoteAdapterTest, TheHealLineEscapesWhatTheRuntimeSent) {
    struct Case {
        const char* name;
        std::string request_id;
        std::string fault;  // empty: none
        std::string line;
    };
    const std::string refused = "invalid input: approval request ID must be a short alphanumeric token";
    // A control byte becomes \x and two hex digits, so a line feed is \x0a, and each failed denial
    // stays on one line. The backslash is doubled, so an id that really holds the four characters
    // \x0a cannot be mistaken for an escaped line feed. The first three ids break the request id
    // rule, and their lines end in the text of the input check. The id in the second case is built
    // with its length, 7, because a plain literal would end at the NUL byte.
    const Case cases[] = {
        {"a line end in the id", "c1\nheal_orphan_pendings: forged", "",
         "heal_orphan_pendings: could not deny orphan c1\\x0aheal_orphan_pendings: forged: " + refused + "\n"},
        {"a NUL in the id", std::string("c1\0tail", 7), "", "heal_orphan_pendings: could not deny orphan c1\\x00tail: " + refused + "\n"},
        {"a backslash and an escape byte", "c\\x0a\x1b[2J", "",
         "heal_orphan_pendings: could not deny orphan c\\\\x0a\\x1b[2J: " + refused + "\n"},
        {"a line end in the runtime's error text", "c1",
         R"({"name":"status","status":500,"body":"{\"error\":\"busy\\r\\nforged\"}","route":"/requests/c1"})",
         "heal_orphan_pendings: could not deny orphan c1: service rejected request: busy\\x0d\\x0aforged\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The world has no silos, so the one request is an orphan and a denial is tried for it.
        world({{"pending", {pending(c.request_id, "gone")}}});
        if (!c.fault.empty()) gateway.set_fault(c.fault);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(adapter->heal_orphan_pendings(), 0u);
        // Equality with the whole captured text also rules out a second line.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        gateway.clear_fault();
    }
}

TEST_F(RemoteAdapterTest, CreateSetsTheDefaultAndAllowListOrRollsBack) {
    // Each step of the chain returns a result, and and_then runs the next step only on success.
    // The result is taken without a check, so id and egress must be values the builder accepts. An
    // empty id is one of them and stands for no id: the envelope then has no workspace_id at all.
    auto spec = [](const std::string& id, const std::string& egress) {
        auto s = CreateSiloSpec::create("demo-agent")
                     .and_then([&](CreateSiloSpec v) { return std::move(v).with_id(id); })
                     .and_then([&](CreateSiloSpec v) { return std::move(v).with_egress_policy(egress); })
                     .and_then([&](CreateSiloSpec v) { return std::move(v).with_variable("MODE", "fast"); })
                     .and_then([&](CreateSiloSpec v) { return std::move(v).with_secret("API_KEY", "k"); });
        return std::move(*s);
    };
    // A variable and a secret are set in each spec, so their place in the envelope is covered as
    // well. The form without an id differs by the one absent key.
    const std::string create_named =
        R"({"method":"CreateWorkspace","workspace_id":"gamma","egress_policy":"deny","image_id":"demo-agent",)"
        R"("variables":{"MODE":"fast"},"secrets":{"API_KEY":"k"}})";
    const std::string create_unnamed =
        R"({"method":"CreateWorkspace","egress_policy":"deny","image_id":"demo-agent","variables":{"MODE":"fast"},"secrets":{"API_KEY":"k"}})";
    const std::string status = R"({"method":"Status"})";
    struct Case {
        const char* name;
        std::string id, egress;
        std::vector<std::string> destinations;
        std::string fault;  // empty: none
        std::string outcome;
        std::vector<std::string> envelopes, hops;
        bool stays;  // the new workspace is left on the runtime
    };
    const std::vector<std::string> dests = {"a.example:443", "b.example:443", "a.example:443"};
    const std::string allowlist = R"({"destinations":["a.example:443","b.example:443","a.example:443"]})";
    // A create runs as Status, CreateWorkspace, the default and, if there are destinations, the
    // allow list. The egress policy deny becomes the decision pending. A failing default is undone
    // by the destroy alone. A failing allow list needs both DELETEs first, because the call may
    // have taken effect although its answer was lost. When no silo came into being there is
    // nothing to undo, and an id chosen by the runtime must pass the same rule as a caller's
    // before it is used in a policy path.
    const Case cases[] = {
        {"the silos are listed first; without an id the runtime's id names the policy", "", "deny", {}, "", "silo-1",
         {status, create_unnamed}, {hop("POST", "/workspace-defaults/silo-1", R"({"decision":"pending"})")}, true},
        {"a failed listing sends no CreateWorkspace", "", "deny", {},
         R"({"name":"status","status":200,"body":"{\"ok\":false,\"error\":\"busy\"}","method":"Status"})",
         "service rejected request: busy", {status}, {}, false},
        {"allow gives the decision allow; destinations in order, duplicates kept", "gamma", "allow", dests, "", "gamma",
         {status, R"({"method":"CreateWorkspace","workspace_id":"gamma","egress_policy":"allow","image_id":"demo-agent","variables":{"MODE":"fast"},"secrets":{"API_KEY":"k"}})"},
         {hop("POST", "/workspace-defaults/gamma", R"({"decision":"allow"})"),
          hop("POST", "/workspace-allowlists/gamma", allowlist)},
         true},
        {"a failing default destroys the workspace again", "gamma", "deny", dests,
         R"({"name":"status","status":503,"body":"{\"error\":\"defaults unavailable\"}","route":"/workspace-defaults/"})",
         "service rejected request: defaults unavailable",
         {status, create_named, R"({"method":"DestroyWorkspace","workspace_id":"gamma"})"},
         {hop("POST", "/workspace-defaults/gamma", R"({"decision":"pending"})")}, false},
        {"a failing allow list clears the default and the allow list, then destroys", "gamma", "deny", dests,
         R"({"name":"status","status":400,"route":"/workspace-allowlists/"})",
         "service rejected request: the remote runtime rejected the request (status 400)",
         {status, create_named, R"({"method":"DestroyWorkspace","workspace_id":"gamma"})"},
         {hop("POST", "/workspace-defaults/gamma", R"({"decision":"pending"})"),
          hop("POST", "/workspace-allowlists/gamma", allowlist), hop("DELETE", "/workspace-defaults/gamma"),
          hop("DELETE", "/workspace-allowlists/gamma")},
         false},
        {"an allow list that took effect but lost its answer is cleared again", "gamma", "deny", dests,
         R"({"name":"close","after":true,"route":"/workspace-allowlists/","method":"POST"})",
         "service unavailable: the remote runtime at " + gateway.address() + " is unreachable",
         {status, create_named, R"({"method":"DestroyWorkspace","workspace_id":"gamma"})"},
         {hop("POST", "/workspace-defaults/gamma", R"({"decision":"pending"})"),
          hop("POST", "/workspace-allowlists/gamma", allowlist), hop("DELETE", "/workspace-defaults/gamma"),
          hop("DELETE", "/workspace-allowlists/gamma")},
         false},
        {"a failed CreateWorkspace leaves nothing to undo", "gamma", "deny", {},
         R"({"name":"status","status":200,"body":"{\"ok\":false,\"error\":\"image missing\"}","method":"CreateWorkspace"})",
         "service rejected request: image missing", {status, create_named}, {}, false},
        {"an answer without the silo: nothing else is sent", "gamma", "deny", {},
         R"({"name":"status","status":200,"body":"{\"ok\":true}","method":"CreateWorkspace"})",
         "invalid service response: the workspace service did not return the new silo", {status, create_named}, {},
         false},
        {"an id chosen by the runtime that breaks the rule: nothing else is sent", "", "deny", {},
         R"({"name":"status","status":200,"body":"{\"ok\":true,\"workspace\":{\"id\":\"Gamma\",\"status\":\"stopped\",\"egress_policy\":\"deny\",\"image_id\":\"demo-agent\"}}","method":"CreateWorkspace"})",
         kSiloIdText, {status, create_unnamed}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty world, so any silo, default or allow list found afterwards comes from this
        // create.
        world(json::object());
        if (!c.fault.empty()) gateway.set_fault(c.fault);
        auto made = adapter->create_silo(spec(c.id, c.egress), c.destinations);
        // Shows the id of the silo that came back, which for a create without an id is the one the
        // runtime chose.
        EXPECT_EQ(made ? made->id : service_error_text(made.error()), c.outcome);
        EXPECT_EQ(envelopes(), c.envelopes);
        EXPECT_EQ(hops(), c.hops);
        gateway.clear_fault();
        const json after = world_now();
        // The world started without silos, so 1 is the new one and 0 means that it was never made
        // or was destroyed again.
        EXPECT_EQ(after["silos"].size(), c.stays ? 1u : 0u);
        if (!c.stays) {
            // Never set, or cleared again: a later silo of the same id inherits nothing.
            EXPECT_EQ(after["defaults"], json::object());
            EXPECT_EQ(after["allowlists"], json::object());
        }
    }
}

// Whether the create asked for an id or left it to the runtime, no silo that existed before it is
// touched: an id already listed is refused before anything else is sent (a gateway that answers such
// a create "ok" with the existing silo would otherwise see its policy rewritten, then the silo
// destroyed by the roll-back); so is every create after a Status answer without its list (no proof
// that there are none); an answer naming another silo, or one listed before, is no new silo.
TEST_F(RemoteAdapterTest, CreateTouchesNothingOfAnotherSiloThanTheRequestedOne) {
    // orion has something of everything a create or its roll-back could change: a status, a
    // secret, a default and an allow list.
    const json world_spec = {{"silos", {{{"id", "orion"}, {"status", "running"}}}},
                             {"secrets", {{"orion", {{"API_KEY", "orion-key"}}}}},
                             {"defaults", {{"orion", "allow"}}},
                             {"allowlists", {{"orion", {"api.example:443"}}}}};
    // An ok answer to CreateWorkspace that names a silo of the test's choice. The body of a fault
    // is text, so the answer is dumped to a string and then dumped again as part of the fault. The
    // method limits it to the create; the Status before it still reads the world.
    auto answer_naming = [](const std::string& id) {
        const json silo = {{"id", id}, {"status", "running"}, {"egress_policy", "allow"}, {"image_id", "demo-agent"}};
        return json{{"name", "status"}, {"status", 200}, {"body", json{{"ok", true}, {"workspace", silo}}.dump()},
                    {"method", "CreateWorkspace"}}.dump();
    };
    const std::string no_list = R"({"name":"status","status":200,"body":"{\"ok\":true}","method":"Status"})";
    const std::string status = R"({"method":"Status"})";
    // The expected envelope without variables or secrets; an empty id leaves out the workspace_id
    // key, as the adapter has to.
    auto create = [](const std::string& id) {
        return R"({"method":"CreateWorkspace",)" + (id.empty() ? std::string() : R"("workspace_id":")" + id + "\",") +
               R"("egress_policy":"deny","image_id":"demo-agent"})";
    };
    const std::string no_list_text = "invalid service response: the workspace service did not return the list of silos";
    struct Case {
        const char* name;
        std::string requested, fault;
        std::string outcome;
        std::vector<std::string> envelopes;
    };
    // The checks run in this order. The Status answer must hold its list, and a requested id must
    // not be in it; both come before the create, so only Status is sent. After the create, the
    // answer must name exactly the requested id or, if none was requested, an id that was not
    // listed before. A comparison that trimmed the text would let "gamma" with a line end pass.
    const Case cases[] = {
        {"an id already listed, answered ok with that silo", "orion", answer_naming("orion"),
         "invalid input: silo orion already exists", {status}},
        {"an id already listed, nothing answered for it", "orion", "", "invalid input: silo orion already exists",
         {status}},
        {"a Status without its list, no id asked for", "", no_list, no_list_text, {status}},
        {"a Status without its list, an id asked for", "orion", no_list, no_list_text, {status}},
        {"another silo", "gamma", answer_naming("orion"),
         "invalid service response: the workspace service returned the silo \"orion\" instead of the requested \"gamma\"",
         {status, create("gamma")}},
        {"an id that differs by a line end, shown escaped", "gamma", answer_naming("gamma\n"),
         "invalid service response: the workspace service returned the silo \"gamma\\x0a\" instead of the requested "
         "\"gamma\"",
         {status, create("gamma")}},
        {"no id asked for, a silo the runtime listed", "", answer_naming("orion"),
         "invalid service response: the workspace service returned the existing silo \"orion\" as the new silo",
         {status, create("")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world(world_spec);
        if (!c.fault.empty()) gateway.set_fault(c.fault);
        auto spec = CreateSiloSpec::create("demo-agent").and_then([&](CreateSiloSpec v) { return std::move(v).with_id(c.requested); });
        // A destination is given so that a create that went too far would send an allow list as
        // well as a default; the test expects no hop at all.
        auto made = adapter->create_silo(std::move(*spec), {"evil.example:443"});
        EXPECT_EQ(made ? made->id : service_error_text(made.error()), c.outcome);
        EXPECT_EQ(envelopes(), c.envelopes);
        EXPECT_EQ(hops(), std::vector<std::string>{});
        gateway.clear_fault();
        const json after = world_now();
        // Fatal, because the next line takes the first element, and indexing past the end of a
        // const json array is undefined.
        ASSERT_EQ(after["silos"].size(), 1u);
        EXPECT_EQ(after["silos"][0]["status"], "running");
        EXPECT_EQ(after["secrets"], world_spec["secrets"]);
        EXPECT_EQ(after["defaults"], world_spec["defaults"]);
        EXPECT_EQ(after["allowlists"], world_spec["allowlists"]);
    }
}

TEST_F(RemoteAdapterTest, DestroyClearsThePolicyThenTheWorkspace) {
    // The request x1 belongs to beta and must appear in no expected hop.
    const json world_spec = {{"silos", {{{"id", "alpha"}}, {{"id", "beta"}}}},
                             {"pending", {pending("r1", "alpha"), pending("x1", "beta")}},
                             {"defaults", {{"alpha", "pending"}}},
                             {"allowlists", {{"alpha", {"a.example"}}}}};
    const std::string deny = R"({"action":"deny","duration_seconds":0})";
    // Both DELETEs in their fixed order; most cases start with them and add what follows.
    const std::vector<std::string> clear = {hop("DELETE", "/workspace-defaults/alpha"),
                                            hop("DELETE", "/workspace-allowlists/alpha")};
    const std::string destroy = R"({"method":"DestroyWorkspace","workspace_id":"alpha"})";
    struct Case {
        const char* name;
        std::string fault;
        std::string outcome;
        std::vector<std::string> hops, envelopes;
        std::string log;
    };
    // Takes its lists by value, so joining them leaves `clear` as it is for the next case.
    auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The workspace goes last. If the default or the allow list cannot be cleared, the destroy is
    // not sent: the silo still exists and the call can be repeated, and no later silo of that name
    // meets a policy left behind. Pending requests weigh less: a failure there is written to
    // stderr and the destroy goes on, so the caller is told of success.
    const Case cases[] = {
        {"all steps", "", "destroyed", plus(clear, {hop("GET", "/requests"), hop("POST", "/requests/r1", deny)}), {destroy}, ""},
        {"the default cannot be cleared: nothing else", R"({"name":"status","status":500,"route":"/workspace-defaults/"})",
         "service rejected request: the remote runtime rejected the request (status 500)",
         {hop("DELETE", "/workspace-defaults/alpha")}, {}, ""},
        {"the allow list cannot be cleared: no denial, no destroy",
         R"({"name":"status","status":502,"route":"/workspace-allowlists/"})",
         "service rejected request: the remote runtime rejected the request (status 502)", clear, {}, ""},
        {"the pending requests cannot be denied: one line, and the workspace goes",
         R"({"name":"status","status":500,"body":"{\"error\":\"no policy store\"}","route":"/requests"})", "destroyed",
         plus(clear, {hop("GET", "/requests")}), {destroy},
         "destroy_silo: could not deny pending requests for alpha: service rejected request: no policy store\n"},
        {"DestroyWorkspace's own failure is the result",
         R"({"name":"status","status":200,"body":"{\"ok\":false,\"error\":\"busy\"}","method":"DestroyWorkspace"})",
         "service rejected request: busy", plus(clear, {hop("GET", "/requests"), hop("POST", "/requests/r1", deny)}),
         {destroy}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world(world_spec);
        if (!c.fault.empty()) gateway.set_fault(c.fault);
        ::testing::internal::CaptureStderr();
        auto done = adapter->destroy_silo("alpha");
        // Compared in each case, so a failure that is already the result must not be logged as
        // well.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(done ? "destroyed" : service_error_text(done.error()), c.outcome);
        EXPECT_EQ(hops(), c.hops);
        EXPECT_EQ(envelopes(), c.envelopes);
    }
}

TEST_F(RemoteAdapterTest, RestartReportsAStartThatFailsAfterAGoodStop) {
    world({{"silos", {{{"id", "alpha"}, {"status", "running"}}}}});
    // Only the start loses its connection; the stop before it gets a normal answer.
    gateway.set_fault(R"({"name":"close","method":"StartWorkspace"})");
    // The start's own error text is kept inside the outer one, so the caller learns both that the
    // silo is down now and why it did not come up.
    EXPECT_EQ(err_text(adapter->restart_silo("alpha")),
              "silo was stopped, but start failed: service unavailable: the remote runtime at " + gateway.address() +
                  " is unreachable");
    gateway.clear_fault();
    EXPECT_EQ(world_now()["silos"][0]["status"], "stopped");

    // A failed stop is returned as it is, and no start is tried.
    world({{"silos", json::array()}});
    // There is no such silo, so the stop is rejected. Its text comes without the prefix about a
    // stopped silo, because nothing was stopped.
    EXPECT_EQ(err_text(adapter->restart_silo("alpha")), "service rejected request: workspace not found");
    EXPECT_EQ(envelopes(), std::vector<std::string>{R"({"method":"StopWorkspace","workspace_id":"alpha"})"});
}

// The port of a URL of exactly the form prefix + port + suffix, else 0.
int port_in(const ServiceResult<std::string>& url, const std::string& prefix, const std::string& suffix) {
    if (!url || !url->starts_with(prefix) || !url->ends_with(suffix)) return 0;
    const std::string digits = url->substr(prefix.size(), url->size() - prefix.size() - suffix.size());
    // At most five digits and nothing else, so stoi can neither throw nor overflow: the largest
    // number it can meet is 99999. A leading zero is refused, since a port is not written that
    // way.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int port = std::stoi(digits);
    // Five digits still allow 65536 to 99999, which are no ports.
    return port <= 65535 ? port : 0;
}

TEST_F(RemoteAdapterTest, ViewerAndTerminalLookTheSiloUpThenOpenAForwarderTunnel) {
    // Each silo has its part: `up` runs and leaves its ports to the gateway, `down` is stopped
    // with a viewer port but no terminal port, and `odd` has a terminal port, no viewer port and a
    // status that differs from running by one capital.
    world({{"silos",
            {{{"id", "up"}, {"status", "running"}},
             {{"id", "down"}, {"status", "stopped"}, {"viewer_port", 6201}, {"terminal_port", 0}},
             {{"id", "odd"}, {"status", "Running"}, {"viewer_port", 0}, {"terminal_port", 6114}}}}});
    const auto lookup = [](const std::string& id) { return R"({"method":"Status","workspace_id":")" + id + R"("})"; };
    // The record is not reset in this test, so this list grows along with it and is compared as a
    // whole after each part.
    std::vector<std::string> sent;

    // Each check after the one look-up; no tunnel is opened for a refusal.
    struct Refusal {
        const char* name;
        std::function<ServiceResult<std::string>(const RemoteAdapter&)> run;
        std::string id, outcome;
    };
    // `down` lacks both a terminal port and the right status, so the text it gets shows which
    // check comes first. For an unknown silo the service's own rejection is passed on by
    // viewer_url and terminal_url, whereas terminal_ws_url turns it into the error for a silo that
    // does not exist.
    const Refusal refusals[] = {
        {"viewer without a port", [](const RemoteAdapter& a) { return a.viewer_url("odd"); }, "odd",
         "silo has no manager-assigned viewer port"},
        {"terminal: the port before the status", [](const RemoteAdapter& a) { return a.terminal_url("down"); }, "down",
         "silo has no manager-assigned terminal port"},
        {"terminal: status compared exactly", [](const RemoteAdapter& a) { return a.terminal_ws_url("odd"); }, "odd",
         "silo odd is not running"},
        {"page URL of an unknown silo", [](const RemoteAdapter& a) { return a.terminal_url("ghost"); }, "ghost",
         "service rejected request: workspace not found"},
        {"viewer of an unknown silo", [](const RemoteAdapter& a) { return a.viewer_url("ghost"); }, "ghost",
         "service rejected request: workspace not found"},
        {"WebSocket URL of an unknown silo", [](const RemoteAdapter& a) { return a.terminal_ws_url("ghost"); }, "ghost",
         "silo ghost does not exist"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(err_text(c.run(*adapter)), c.outcome);
        sent.push_back(lookup(c.id));
    }
    EXPECT_EQ(envelopes(), sent);
    EXPECT_EQ(json::parse(gateway.stats())["tunnels_total"], 0) << "nothing reached a tunnel";

    // The page and the WebSocket URL of one terminal share its listener; the viewer has its own,
    // and a stopped silo with a viewer port gets one too.
    const int terminal = port_in(adapter->terminal_url("up"), "http://127.0.0.1:", "/");
    const int terminal_ws = port_in(adapter->terminal_ws_url("up"), "ws://127.0.0.1:", "/");
    const int viewer = port_in(adapter->viewer_url("up"), "http://127.0.0.1:", "/vnc.html");
    const int stopped_viewer = port_in(adapter->viewer_url("down"), "http://127.0.0.1:", "/vnc.html");
    // 0 is what port_in gives for a failed call or a URL of another form. Without this check two
    // failures would count as one shared listener.
    ASSERT_NE(terminal, 0);
    EXPECT_EQ(terminal_ws, terminal);
    ASSERT_NE(viewer, 0);
    EXPECT_NE(viewer, terminal);
    ASSERT_NE(stopped_viewer, 0);
    EXPECT_NE(stopped_viewer, viewer);
    // Each call looks the silo up again, even when its listener is already open: three times for
    // `up` and once for `down`, in the order of the calls.
    for (const char* id : {"up", "up", "up", "down"}) sent.push_back(lookup(id));
    EXPECT_EQ(envelopes(), sent);

    // The adapter of the next command finds the same listeners, after one look-up of its own.
    auto next = RemoteAdapter::create(paired);
    ASSERT_TRUE(next);
    EXPECT_EQ(port_in(next->terminal_ws_url("up"), "ws://127.0.0.1:", "/"), terminal);
    EXPECT_EQ(port_in(next->viewer_url("down"), "http://127.0.0.1:", "/vnc.html"), stopped_viewer);
    for (const char* id : {"up", "down"}) sent.push_back(lookup(id));
    EXPECT_EQ(envelopes(), sent);
}

}  // namespace
}  // namespace qv::remote
