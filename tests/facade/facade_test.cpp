// The local facade's call orders and URL rules, observed at scripted services over loopback.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapter/records/input_rules.hpp"
#include "adapter/win/facade.hpp"
#include "adapter/win/urls.hpp"
#include "local_world.hpp"
#include "scripted_services.hpp"

namespace {

using qv::ServiceErrorKind;
using qv::test::pending_json;
using qv::test::silo_json;
using qv::test::workspace_answer;
using qv::test::workspaces_answer;
using qv::win::LocalFacade;
using Events = std::vector<std::string>;

// Fixture for the facade tests: a scripted bridge and a scripted policy service stand behind a
// LocalWorld built from their addresses. The tests script an answer, call LocalFacade, then
// compare the recorded events with the expected call order.
class Facade : public ::testing::Test {
protected:
    void SetUp() override {
        // Both services write to the one log that world.take_events() reads. That shared log is
        // what lets a test check the order between bridge and policy calls, and not only the order
        // within each service.
        bridge.set_log(world.log_path().string());
        policy.set_log(world.log_path().string());
        // A token is in place by default because policy calls need one; the case without a token
        // removes the file itself.
        world.store_token("tok");
    }

    // Builds a spec through the checked setters; and_then skips the remaining steps once one
    // fails. An empty id has to pass here, since CreateWithoutIdLeavesItOutAndUsesTheRuntimesId
    // relies on it to send a create request with no id.
    qv::CreateSiloSpec spec(const std::string& id, const std::string& egress) {
        auto s = qv::CreateSiloSpec::create("demo-agent")
                     .and_then([&](qv::CreateSiloSpec v) { return std::move(v).with_id(id); })
                     .and_then([&](qv::CreateSiloSpec v) { return std::move(v).with_egress_policy(egress); });
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    }

    // The member order matters: world's initializer reads both addresses, so the two services must
    // be declared, and thus constructed, before it. Destruction runs the other way round, with
    // world going first.
    qv::test::ScriptedBridge bridge;
    qv::test::ScriptedPolicy policy;
    qv::test::LocalWorld world{bridge.address(), policy.address()};
};

// Checks the policy calls that follow a successful CreateWorkspace and how they are undone. The
// spec asks for "deny" in each case, so the decision sent can only come from the egress value in
// the bridge's reply: "allow" gives allow, while "surprise" and "deny" give pending.
TEST_F(Facade, CreateSetsPolicyFromTheReturnedSiloAndRollsBackOnEachPolicyFailure) {
    const std::string allow_default = R"(policy POST /workspace-defaults/alpha {"decision":"allow"})";
    const std::string pending_default = R"(policy POST /workspace-defaults/alpha {"decision":"pending"})";
    const std::string allowlist = R"(policy POST /workspace-allowlists/alpha {"destinations":["a.example","b.example"]})";
    struct Case {
        const char* name;
        std::string returned_egress;
        std::vector<std::string> destinations;
        // Each entry is a method and path as the scripted policy service keys its answers, so the
        // same string both sets the failure and lifts it after the case.
        std::vector<std::string> failing;  // policy calls answered 500
        bool token = true;
        Events events;
        // The complete expected sequence, compared for equality, so an extra, missing or reordered
        // call fails the case.
        std::optional<std::string> error;
    };
    // Undoing goes only as far as the steps that succeeded. If the default fails, there is nothing
    // to clear and only the workspace is destroyed. If the allow list fails, the default is
    // deleted first, and the workspace is destroyed even though that DELETE is answered with 500
    // too. Without destinations no allow-list call is made.
    const std::vector<Case> cases = {
        {"allow without destinations", "allow", {}, {}, true,
         {"bridge CreateWorkspace alpha", allow_default}, std::nullopt},
        {"any other returned policy means pending", "surprise", {"a.example", "b.example"}, {}, true,
         {"bridge CreateWorkspace alpha", pending_default, allowlist}, std::nullopt},
        {"default fails: workspace destroyed", "deny", {"a.example", "b.example"},
         {"POST /workspace-defaults/alpha"}, true,
         {"bridge CreateWorkspace alpha", pending_default, "bridge DestroyWorkspace alpha"},
         "service rejected request: boom"},
        {"allow list fails: default cleared, then workspace destroyed", "deny", {"a.example", "b.example"},
         {"POST /workspace-allowlists/alpha", "DELETE /workspace-defaults/alpha"}, true,
         {"bridge CreateWorkspace alpha", pending_default, allowlist, "policy DELETE /workspace-defaults/alpha",
          "bridge DestroyWorkspace alpha"},
         "service rejected request: boom"},
        {"no token: nothing reaches the policy service", "deny", {}, {}, false,
         {"bridge CreateWorkspace alpha", "bridge DestroyWorkspace alpha"},
         std::string(qv::kOperatorTokenMissingText)},
    };
    // The cases share one fixture, so each turn must set up its own failures, token and bridge
    // answer, and leave no failure behind for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& key : c.failing) policy.answer(key, 500, R"({"error":"boom"})");
        // Set on each turn in both directions, because the token file outlives the case that wrote
        // or removed it.
        if (c.token) world.store_token("tok");
        else std::filesystem::remove(world.token_path());
        bridge.answer("CreateWorkspace", workspace_answer(silo_json("alpha", "stopped", 0, 0, c.returned_egress)));
        (void)world.take_events();

        auto created = LocalFacade::create().create_silo(spec("alpha", "deny"), c.destinations);
        EXPECT_EQ(world.take_events(), c.events);
        if (c.error) {
            ASSERT_FALSE(created.has_value());
            EXPECT_EQ(qv::service_error_text(created.error()), *c.error);
        } else {
            ASSERT_TRUE(created.has_value()) << qv::service_error_text(created.error());
            EXPECT_EQ(created->id, "alpha");
        }
        // A scripted answer stays until it is replaced. Without this reset, the failing default of
        // the third case would also stop the fourth before it reached its allow list.
        for (const auto& key : c.failing) policy.answer(key, 200, "{}");
    }
}

// With no id in the request, the log shows a bare CreateWorkspace. The id ws-7 from the reply must
// then be used in the policy paths and also in the rollback, or the new workspace would be left
// behind.
TEST_F(Facade, CreateWithoutIdLeavesItOutAndUsesTheRuntimesId) {
    bridge.answer("CreateWorkspace", workspace_answer(silo_json("ws-7", "stopped")));
    policy.answer("POST /workspace-allowlists/ws-7", 500, R"({"error":"no"})");
    auto created = LocalFacade::create().create_silo(spec("", "deny"), {"x.example"});
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(world.take_events(),
              (Events{"bridge CreateWorkspace", R"(policy POST /workspace-defaults/ws-7 {"decision":"pending"})",
                      R"(policy POST /workspace-allowlists/ws-7 {"destinations":["x.example"]})",
                      "policy DELETE /workspace-defaults/ws-7", "bridge DestroyWorkspace ws-7"}));
}

// The policy entries go first, then the silo's pending requests are denied, and the workspace is
// destroyed last. Request r2 belongs to beta, so it must not appear among the denials.
TEST_F(Facade, DestroyClearsPolicyDeniesThenDestroys) {
    policy.set_pending("[" + pending_json("r1", "alpha") + "," + pending_json("r2", "beta") + "," +
                       pending_json("r3", "alpha") + "]");
    ASSERT_TRUE(LocalFacade::create().destroy_silo("alpha").has_value());
    EXPECT_EQ(world.take_events(),
              (Events{"policy DELETE /workspace-defaults/alpha", "policy DELETE /workspace-allowlists/alpha",
                      "policy GET /requests", R"(policy POST /requests/r1 {"action":"deny","duration_seconds":0})",
                      R"(policy POST /requests/r3 {"action":"deny","duration_seconds":0})",
                      "bridge DestroyWorkspace alpha"}));
}

// The two kinds of failure are treated differently. A failed clear ends the call with the
// workspace still there, whereas a failure while denying requests is only logged and the destroy
// goes on.
TEST_F(Facade, DestroyStopsAtAFailedPolicyClearButNotAtAFailedDenial) {
    policy.answer("DELETE /workspace-allowlists/alpha", 500, R"({"error":"locked"})");
    auto refused = LocalFacade::create().destroy_silo("alpha");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(qv::service_error_text(refused.error()), "service rejected request: locked");
    EXPECT_EQ(world.take_events(),
              (Events{"policy DELETE /workspace-defaults/alpha", "policy DELETE /workspace-allowlists/alpha"}));

    policy.answer("DELETE /workspace-allowlists/alpha", 200, "{}");
    policy.answer("GET /requests", 503, R"({"error":"busy"})");
    // The result is a success, so stderr is the only place where the failed denial shows. The
    // capture must be ended before another one starts, as gtest allows one at a time.
    testing::internal::CaptureStderr();
    auto destroyed = LocalFacade::create().destroy_silo("alpha");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(destroyed.has_value());
    EXPECT_EQ(err, "destroy_silo: could not deny pending requests for alpha: service rejected request: busy\n");
    EXPECT_EQ(world.take_events().back(), "bridge DestroyWorkspace alpha");
}

// Restart is a stop followed by a start. A failure of the second half has its own error kind,
// because the caller must learn that the silo is now stopped and not still running.
TEST_F(Facade, RestartReportsAStartThatFailsAfterAGoodStop) {
    bridge.answer("StopWorkspace", workspace_answer(silo_json("alpha", "stopped")));
    bridge.answer("StartWorkspace", R"({"ok":false,"error":"image missing"})");
    auto restarted = LocalFacade::create().restart_silo("alpha");
    ASSERT_FALSE(restarted.has_value());
    EXPECT_EQ(restarted.error().kind(), ServiceErrorKind::StopSucceededStartFailed);
    EXPECT_EQ(qv::service_error_text(restarted.error()),
              "silo was stopped, but start failed: service rejected request: image missing");
    EXPECT_EQ(world.take_events(), (Events{"bridge StopWorkspace alpha", "bridge StartWorkspace alpha"}));

    // When the stop itself fails, no start is sent and the plain service error comes back without
    // the "silo was stopped" wording.
    bridge.answer("StopWorkspace", R"({"ok":false,"error":"busy"})");
    auto stop_failed = LocalFacade::create().restart_silo("alpha");
    ASSERT_FALSE(stop_failed.has_value());
    EXPECT_EQ(qv::service_error_text(stop_failed.error()), "service rejected request: busy");
    EXPECT_EQ(world.take_events(), (Events{"bridge StopWorkspace alpha"}));

    // The capital letter makes the id invalid, and the empty event list shows that it is refused
    // before either service is contacted.
    auto invalid = LocalFacade::create().restart_silo("Alpha");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().kind(), ServiceErrorKind::InvalidInput);
    EXPECT_TRUE(world.take_events().empty());
}

// The denials run in list order and end at the first error, unlike heal_orphan_pendings, which
// carries on past one.
TEST_F(Facade, DenySiloPendingsStopsAtTheFirstFailure) {
    policy.set_pending("[" + pending_json("r1", "alpha") + "," + pending_json("r2", "alpha") + "," +
                       pending_json("r3", "alpha") + "]");
    policy.answer("POST /requests/r2", 500, R"({"error":"gone"})");
    auto denied = LocalFacade::create().deny_silo_pendings("alpha");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(policy.calls().size(), 3u);  // list, r1, r2; r3 is not tried

    // A silo without pending requests is a success with count 0, not an error.
    auto none = LocalFacade::create().deny_silo_pendings("gamma");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    auto bad = LocalFacade::create().clear_silo_requests("-x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ServiceErrorKind::InvalidInput);
}

// An orphan is a pending request whose workspace is missing from the bridge's Status reply. Here
// alpha is listed, so r1 is kept; r2, r3 and r4 are tried, r3 fails, and the result 2 counts only
// the successful denials.
TEST_F(Facade, HealDeniesOrphansOnlyAndLogsFailedDenials) {
    bridge.answer("Status", workspaces_answer({silo_json("alpha", "running")}));
    policy.set_pending("[" + pending_json("r1", "alpha") + "," + pending_json("r2", "ghost") + "," +
                       pending_json("r3", "gone") + "," + pending_json("r4", "ghost") + "]");
    policy.answer("POST /requests/r3", 500, R"({"error":"stuck"})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qv::win::heal_orphan_pendings(LocalFacade::create()), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "heal_orphan_pendings: could not deny orphan r3: service rejected request: stuck\n");
    auto events = world.take_events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], "bridge Status");
    EXPECT_EQ(events[1], "policy GET /requests");
    // The space after the id ends the path, so a longer id that merely begins with r2 would not
    // match.
    EXPECT_NE(events[2].find("/requests/r2 "), std::string::npos);
    EXPECT_NE(events[3].find("/requests/r3 "), std::string::npos);
    EXPECT_NE(events[4].find("/requests/r4 "), std::string::npos);

    // No silo listed: every pending request is an orphan. A failing list gives 0 silently.
    bridge.answer("Status", workspaces_answer({}));
    // With r3 answering again and no silo listed, all four requests are denied, r1 included.
    policy.answer("POST /requests/r3", 200, pending_json("r3", "gone"));
    EXPECT_EQ(qv::win::heal_orphan_pendings(LocalFacade::create()), 4u);
    policy.answer("GET /requests", 500, R"({"error":"down"})");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qv::win::heal_orphan_pendings(LocalFacade::create()), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The three URLs apply increasingly strict rules to the same record, so one row can give a URL in
// one column and an error in the next.
TEST_F(Facade, ViewerAndTerminalUrlsFollowTheSiloRecord) {
    struct Case {
        std::string status;
        // Port 0 means that none was assigned.
        int viewer, terminal;
        std::string viewer_url, terminal_url, ws_url;  // URL or the error text
    };
    // The viewer URL needs only a port, even for a stopped silo. The terminal URL checks the port
    // first and the status second: stopped with port 0 reports the missing port, stopped with 6113
    // reports that it is not running. Only the WebSocket URL also checks the range, so 6132 passes
    // as a page URL but is refused there.
    const std::vector<Case> cases = {
        {"running", 6201, 6113, "http://127.0.0.1:6201/vnc.html", "http://127.0.0.1:6113/", "ws://127.0.0.1:6113/"},
        {"running", 6201, 6131, "http://127.0.0.1:6201/vnc.html", "http://127.0.0.1:6131/", "ws://127.0.0.1:6131/"},
        {"stopped", 6201, 0, "http://127.0.0.1:6201/vnc.html", "silo has no manager-assigned terminal port",
         "silo has no manager-assigned terminal port"},
        {"stopped", 0, 6113, "silo has no manager-assigned viewer port", "silo alpha is not running",
         "silo alpha is not running"},
        {"running", 6201, 6132, "http://127.0.0.1:6201/vnc.html", "http://127.0.0.1:6132/",
         "invalid service response: terminal port 6132 is outside the manager-assigned range 6113\u20136131"},
        {"running", 6201, 6112, "http://127.0.0.1:6201/vnc.html", "http://127.0.0.1:6112/",
         "invalid service response: terminal port 6112 is outside the manager-assigned range 6113\u20136131"},
    };
    auto text = [](const qv::ServiceResult<std::string>& r) {
        return r ? *r : qv::service_error_text(r.error());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + " " + std::to_string(c.viewer) + " " + std::to_string(c.terminal));
        bridge.answer("Status", workspace_answer(silo_json("alpha", c.status, c.viewer, c.terminal)));
        const auto facade = LocalFacade::create();
        EXPECT_EQ(text(facade.viewer_url("alpha")), c.viewer_url);
        EXPECT_EQ(text(facade.terminal_url("alpha")), c.terminal_url);
        EXPECT_EQ(text(facade.terminal_ws_url("alpha")), c.ws_url);
    }
    // The status is asked for this one silo by id, unlike the healing pass, whose Status call
    // names none.
    EXPECT_EQ(world.take_events().front(), "bridge Status alpha");
}

TEST_F(Facade, OnlyTheWebSocketUrlTurnsAnUnknownWorkspaceIntoSiloNotFound) {
    bridge.answer("Status", R"({"ok":false,"error":"workspace not found"})");
    const auto facade = LocalFacade::create();
    EXPECT_EQ(qv::service_error_text(facade.terminal_ws_url("ghost").error()), "silo ghost does not exist");
    EXPECT_EQ(qv::service_error_text(facade.terminal_url("ghost").error()),
              "service rejected request: workspace not found");
    EXPECT_EQ(qv::service_error_text(facade.viewer_url("ghost").error()),
              "service rejected request: workspace not found");
    // One added full stop is enough to lose the special case, so the service's message is matched
    // as a whole and a change in its wording would bring back the general rejection.
    bridge.answer("Status", R"({"ok":false,"error":"workspace not found."})");
    EXPECT_EQ(facade.terminal_ws_url("ghost").error().kind(), ServiceErrorKind::ServiceRejected);
}

TEST(TerminalUrlCheck, AcceptsOnlyManagerLoopbackForms) {
    struct Case {
        const char* url;
        bool page_ok;
        bool ws_ok;
    };
    // The port is judged by its number and not its spelling: 006120 and +6120 both count as 6120
    // and pass. A sign without digits, an empty port, a negative one and 70000, which exceeds 16
    // bits, are refused.
    const Case cases[] = {
        {"http://127.0.0.1:6113/", true, false},
        {"http://127.0.0.1:6131/", true, false},
        {"http://127.0.0.1:006120/", true, false},
        {"http://127.0.0.1:+6120/", true, false},
        {"http://127.0.0.1:6112/", false, false},
        {"http://127.0.0.1:6132/", false, false},
        {"http://127.0.0.1:6120", false, false},
        {"http://127.0.0.1:6120//", false, false},
        {"http://127.0.0.1:6120/index.html", false, false},
        {"http://127.0.0.1:/", false, false},
        {"http://127.0.0.1:+/", false, false},
        {"http://127.0.0.1:-6120/", false, false},
        {"http://127.0.0.1:70000/", false, false},
        {"http://127.0.0.1:", false, false},
        {"http://localhost:6120/", false, false},
        {"ws://127.0.0.1:6120/", false, true},
        {"ws://127.0.0.1:6120", false, false},
        {"wss://127.0.0.1:6120/", false, false},
        {"ws://127.0.0.1:6200/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto page = qv::win::check_terminal_url(c.url);
        EXPECT_EQ(page.has_value(), c.page_ok);
        if (!page) {
            EXPECT_EQ(qv::service_error_text(page.error()),
                      "invalid service response: terminal URL is not a manager-generated loopback terminal URL");
        }
        auto ws = qv::win::check_terminal_ws_url(c.url);
        EXPECT_EQ(ws.has_value(), c.ws_ok);
        if (!ws) {
            EXPECT_EQ(ws.error().text(), qv::win::kTerminalWsUrlRefused);
        }
    }
}

TEST_F(Facade, RevealPrefersTheStoredTokenAndRefetchReplacesIt) {
    // The surrounding blanks and the newline must be trimmed off. No wsl.exe call may be made
    // while a stored token exists.
    world.store_token("  stored-token \n");
    EXPECT_EQ(*LocalFacade::create().reveal_operator_token(), "stored-token");
    EXPECT_TRUE(world.wsl().calls().empty());

    std::filesystem::remove(world.token_path());
    world.wsl().set_script(R"({"rules": [{"args": ["-d", "quarnvale-ubuntu", "-u", "root", "--", "cat",
        "/etc/quarnvale/operator-token"], "responses": [{"stdout": "distro-token\n", "exit": 0}]}]})");
    EXPECT_EQ(*LocalFacade::create().reveal_operator_token(), "distro-token");
    EXPECT_FALSE(std::filesystem::exists(world.token_path()));  // the read-out stores nothing

    // Unlike revealing, refetching ignores the stored token and overwrites it. The file must then
    // hold the distro's token without the newline that cat printed.
    world.store_token("old");
    ASSERT_TRUE(LocalFacade::create().refetch_operator_token().has_value());
    std::ifstream in(world.token_path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "distro-token");
}

}  // namespace
