// The three URL operations from the silo the adapter looked up; the tunnel opener is recorded.
#include "adapter/remote/tunnel_urls.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qv::remote {
namespace {

// The id is fixed at "dev-1", unlike the "dev-x" passed to terminal_ws_url_for below, so an
// expected error shows which of the two ids it was built from.
Silo silo(std::string status, std::uint16_t viewer_port, std::uint16_t terminal_port) {
    Silo s;
    s.id = "dev-1";
    s.status = std::move(status);
    s.viewer_port = viewer_port;
    s.terminal_port = terminal_port;
    return s;
}

// Exactly one of url and error is set: the check dereferences error without testing it whenever
// url is empty.
struct Expect {
    std::optional<std::string> url;  // else the error
    std::optional<ServiceError> error;
    std::optional<TunnelKind> opened;  // the tunnel kind asked for, if any
};

// A URL carries the listener's port, so success implies that a tunnel was opened and the kind is
// required here.
Expect url(std::string u, TunnelKind kind) { return {std::move(u), std::nullopt, kind}; }
// Leaving out the kind means the operation was refused before the opener ran. Only the bind
// failure passes one, since there the opener itself returns the error.
Expect fails(ServiceError e, std::optional<TunnelKind> opened = std::nullopt) {
    return {std::nullopt, std::move(e), opened};
}

// looked_up is the input shared by the three operations; port is what the recorded opener answers,
// either a listener port or an error.
struct Case {
    const char* name;
    ServiceResult<Silo> looked_up;
    ServiceResult<std::uint16_t> port;
    Expect viewer, terminal, terminal_ws;
};

// The order pinned here is the look-up error, then the missing port, then the status. A stopped
// silo with ports 0 and 0 therefore reports no_terminal_port, while with 7681 it reports
// silo_not_running.
TEST(TunnelUrls, ChecksInOrderThenTheListenerPort) {
    const auto down = ServiceError::service_unavailable("gateway unreachable");
    const auto not_found = ServiceError::service_rejected("workspace not found");
    // Differs from not_found only by the final full stop, which shows that the terminal WebSocket
    // operation turns just the exact text into silo_not_found.
    const auto rejected = ServiceError::service_rejected("workspace not found.");
    const auto no_bind = ServiceError::service_unavailable("the loopback forwarder could not bind: x");
    // The silo's own ports never appear in a URL: with viewer port 6080 and an opener answering
    // 40001, the viewer URL holds 40001.
    const Case cases[] = {
        {"running with both ports", silo("running", 6080, 7681), std::uint16_t{40001},
         url("http://127.0.0.1:40001/vnc.html", TunnelKind::Viewer), url("http://127.0.0.1:40001/", TunnelKind::Terminal),
         url("ws://127.0.0.1:40001/", TunnelKind::Terminal)},
        {"a stopped silo still gets its viewer", silo("stopped", 6080, 7681), std::uint16_t{1},
         url("http://127.0.0.1:1/vnc.html", TunnelKind::Viewer), fails(ServiceError::silo_not_running("dev-1")),
         fails(ServiceError::silo_not_running("dev-1"))},
        {"the port is checked before the status", silo("stopped", 0, 0), std::uint16_t{65535},
         fails(ServiceError::no_viewer_port()), fails(ServiceError::no_terminal_port()),
         fails(ServiceError::no_terminal_port())},
        {"status compared exactly", silo("Running", 6080, 7681), std::uint16_t{65535},
         url("http://127.0.0.1:65535/vnc.html", TunnelKind::Viewer), fails(ServiceError::silo_not_running("dev-1")),
         fails(ServiceError::silo_not_running("dev-1"))},
        {"look-up fails", unexpected(down), std::uint16_t{2}, fails(down), fails(down), fails(down)},
        {"the runtime does not know the silo", unexpected(not_found), std::uint16_t{2}, fails(not_found),
         fails(not_found), fails(ServiceError::silo_not_found("dev-x"))},
        {"another rejection stays as it is", unexpected(rejected), std::uint16_t{2}, fails(rejected), fails(rejected),
         fails(rejected)},
        {"the listener cannot be bound", silo("running", 6080, 7681), unexpected(no_bind),
         fails(no_bind, TunnelKind::Viewer), fails(no_bind, TunnelKind::Terminal), fails(no_bind, TunnelKind::Terminal)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TunnelKind> opened;
        // Captures this row and its record by reference, so it must not outlive the iteration.
        OpenTunnel open = [&](TunnelKind kind) {
            opened.push_back(kind);
            return c.port;
        };
        // The ASSERT macros return from the function they stand in, so this lambda has to return
        // void, and a failed one leaves the lambda without ending the loop. The operation has
        // already run as an argument by the time the body reads opened.
        auto check = [&](const ServiceResult<std::string>& got, const Expect& want) {
            if (want.url) {
                ASSERT_TRUE(got) << service_error_debug(got.error());
                EXPECT_EQ(*got, *want.url);
            } else {
                ASSERT_FALSE(got) << *got;
                EXPECT_EQ(got.error(), *want.error) << service_error_debug(got.error());
            }
            // A tunnel is opened only once every check has passed, and only of the URL's kind.
            if (want.opened) {
                // Comparing the whole vector catches a second opening as well as a wrong kind.
                EXPECT_EQ(opened, std::vector<TunnelKind>{*want.opened});
            } else {
                EXPECT_TRUE(opened.empty());
            }
            // The three operations of a row share this record, so it is emptied before the next
            // one runs.
            opened.clear();
        };
        check(viewer_url_for(c.looked_up, open), c.viewer);
        check(terminal_url_for(c.looked_up, open), c.terminal);
        check(terminal_ws_url_for("dev-x", c.looked_up, open), c.terminal_ws);
    }
    EXPECT_EQ(service_error_text(ServiceError::silo_not_found("dev-x")), "silo dev-x does not exist");
}

}  // namespace
}  // namespace qv::remote
