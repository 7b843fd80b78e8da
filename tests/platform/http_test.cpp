#include "platform/system/http.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fake_wsl_env.hpp"
#include "image_host.hpp"
#include "tcp_server.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

struct Collect final : HttpSink {
    std::optional<std::uint64_t> length;
    std::string body;
    std::size_t stop_after = SIZE_MAX;
    bool on_start(std::optional<std::uint64_t> l) override {
        length = l;
        return true;
    }
    bool on_data(std::string_view b) override {
        body.append(b);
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

    struct Hosts {
        static fs::path served(const fs::path& dir) {
            fs::create_directories(dir / "www");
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
        peers::ScopedEnv trust("SSL_CERT_FILE", c.trust_test_ca ? std::optional<std::string>(hosts_->ca.ca_file().string())
                                                                : std::nullopt);
        Collect sink;
        sink.stop_after = c.stop_after;
        const auto r = http_get(c.url(), HttpGetOptions{}, sink);
        EXPECT_EQ(r.outcome, c.outcome) << r.detail;
        EXPECT_EQ(r.status, c.status);
        if (c.stop_after == SIZE_MAX) {
            EXPECT_EQ(sink.body.size(), c.body);
        }
        if (c.outcome == HttpOutcome::Ok) {
            EXPECT_EQ(sink.length, c.body);
        }
        if (c.outcome != HttpOutcome::Ok && c.outcome != HttpOutcome::Status && c.outcome != HttpOutcome::Stopped) {
            EXPECT_FALSE(r.detail.empty());
        }
    }
}

}  // namespace
}  // namespace qv::platform
