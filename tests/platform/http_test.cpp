/*
 * Runs http_get against servers on the local machine and checks the outcome, the status and what
 * reached the sink. One suite shares a set of nginx servers and varies the URL and the trusted CA
 * by table row. The other answers from a raw socket with a head and no body, which shows when the
 * decision falls. Both receive through the same recording sink, whose settings decide whether it
 * refuses at the start or stops during the body.
 */
#include "platform/system/http.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fake_wsl_env.hpp"
#include "image_host.hpp"
#include "tcp_server.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// length stays empty when on_start is not called or no length is announced, so a test can tell an
// unasked sink from one told a number.
struct Collect final : HttpSink {
    std::optional<std::uint64_t> length;
    std::string body;
    std::size_t stop_after = SIZE_MAX;
    bool take_start = true;
    bool on_start(std::optional<std::uint64_t> l) override {
        length = l;
        return take_start;
    }
    bool on_data(std::string_view b) override {
        body.append(b);
        // The piece is stored before the test, so with stop_after 1 the first non-empty piece is
        // kept and then ends the transfer.
        return body.size() < stop_after;
    }
};

// nginx on three ports: TLS under the right name, TLS under another name, and plain http.
class HttpGet : public ::testing::Test {
public:
    static void SetUpTestSuite() { hosts_ = new Hosts; }
    static void TearDownTestSuite() {
        delete hosts_;
        hosts_ = nullptr;
    }

    // Member order matters: the served files and the CA must exist before the servers that use
    // them. Destruction runs in reverse, so the servers go before their folder.
    struct Hosts {
        static fs::path served(const fs::path& dir) {
            fs::create_directories(dir / "www");
            // Each stream is a temporary that closes at the end of its statement, so the files are
            // complete before a server is constructed.
            std::ofstream(dir / "www" / "file") << std::string(300000, 'x');
            std::ofstream(dir / "www" / "empty");
            return dir / "www";
        }
        peers::TempDir dir;
        fs::path www = served(dir.path());
        peers::TestCa ca{dir.path() / "ca"};
        peers::Nginx good{dir.path() / "good", {www, ca.issue("good"), "    location = /moved { return 302 /file; }\n"}};
        peers::Nginx misnamed{dir.path() / "misnamed", {www, ca.issue("misnamed", "DNS:other.example"), ""}};
        peers::Nginx plain{dir.path() / "plain", {www, std::nullopt, ""}};
    };
    static inline Hosts* hosts_ = nullptr;
};

TEST_F(HttpGet, Outcomes) {
    struct Case {
        const char* name;
        std::function<std::string()> url;
        bool trust_test_ca;
        HttpOutcome outcome;
        long status;
        // Expected bytes in the sink, and for Ok also the announced length. The 0 in the Status
        // rows means that an error page's body is not passed on.
        std::size_t body;
        std::size_t stop_after = SIZE_MAX;
    };
    const Case cases[] = {
        {"https, trusted", [] { return hosts_->good.url("file"); }, true, HttpOutcome::Ok, 200, 300000},
        {"https, empty body", [] { return hosts_->good.url("empty"); }, true, HttpOutcome::Ok, 200, 0},
        {"plain http", [] { return hosts_->plain.url("file"); }, false, HttpOutcome::Ok, 200, 300000},
        {"https, CA outside the system store", [] { return hosts_->good.url("file"); }, false, HttpOutcome::Tls, 0, 0},
        {"https, certificate for another name", [] { return hosts_->misnamed.url("file"); }, true, HttpOutcome::Tls, 0, 0},
        {"not found", [] { return hosts_->good.url("missing"); }, true, HttpOutcome::Status, 404, 0},
        {"redirect is not followed", [] { return hosts_->good.url("moved"); }, true, HttpOutcome::Status, 302, 0},
        {"nothing listens",
         [] { return "https://127.0.0.1:" + std::to_string(peers::unused_port()) + "/file"; }, true,
         HttpOutcome::Unreachable, 0, 0},
        {"another scheme", [] { return std::string("file:///etc/hostname"); }, true, HttpOutcome::Failed, 0, 0},
        {"the sink stops", [] { return hosts_->good.url("file"); }, true, HttpOutcome::Stopped, 200, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set per row and before the call: the same URL gives Ok with the test CA and Tls without
        // it.
        peers::ScopedEnv trust("SSL_CERT_FILE", c.trust_test_ca ? std::optional<std::string>(hosts_->ca.ca_file().string())
                                                                : std::nullopt);
        Collect sink;
        sink.stop_after = c.stop_after;
        const auto r = http_get(c.url(), HttpGetOptions{}, sink);
        EXPECT_EQ(r.outcome, c.outcome) << r.detail;
        EXPECT_EQ(r.status, c.status);
        // After a stop the size depends on how the bytes were split on arrival, so it is not
        // compared.
        if (c.stop_after == SIZE_MAX) {
            EXPECT_EQ(sink.body.size(), c.body);
        }
        if (c.outcome == HttpOutcome::Ok) {
            EXPECT_EQ(sink.length, c.body);
        }
        // Failures without an HTTP status to explain them must carry a text.
        if (c.outcome != HttpOutcome::Ok && c.outcome != HttpOutcome::Status && c.outcome != HttpOutcome::Stopped) {
            EXPECT_FALSE(r.detail.empty());
        }
    }
}

// A head followed by no byte of its body: the answer is judged by its head at once, rather than
// when the server stalls out.
TEST(HttpGetHead, JudgedAsSoonAsItArrives) {
    struct Case {
        const char* name;
        std::string head;
        HttpOutcome outcome;
        long status;
        std::optional<std::uint64_t> length;  // what the sink was told
    };
    // Taking the 100 for the answer would give the wrong status and no length instead of 200 and
    // 7. The 404 row expects Status although the sink would refuse, so the status is judged before
    // the sink is asked.
    const Case cases[] = {
        {"the sink refuses the announced length", "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n",
         HttpOutcome::Stopped, 200, 5000000},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n",
         HttpOutcome::Stopped, 200, 7},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n", HttpOutcome::Status, 404,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::TcpServer server("127.0.0.1", 0, [&](int fd) {
            // The request's head, then the answer's; then nothing more, until the client hangs up.
            std::string request;
            char buf[256];
            // The request head may arrive in pieces, so bytes are gathered until the blank line
            // that ends it.
            while (request.find("\r\n\r\n") == std::string::npos && server.wait_readable(fd)) {
                const auto n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                request.append(buf, static_cast<std::size_t>(n));
            }
            peers::TcpServer::write_all(fd, c.head);
            // Holding the handler here keeps the end of the connection from being what settles the
            // answer.
            while (server.wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
            }
        });
        Collect sink;
        sink.take_start = false;
        HttpGetOptions options;
        options.stall_timeout = std::chrono::seconds(5);
        const auto r = http_get("http://127.0.0.1:" + std::to_string(server.port()) + "/a", options, sink);
        EXPECT_EQ(r.outcome, c.outcome) << r.detail;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(sink.length, c.length);
        EXPECT_TRUE(sink.body.empty());
    }
}

}  // namespace
}  // namespace qv::platform
