#include "platform/system/http.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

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
    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "qv-http-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = new fs::path(tmpl);
        fs::create_directories(*root_ / "www");
        std::ofstream(*root_ / "www" / "file") << std::string(300000, 'x');
        std::ofstream(*root_ / "www" / "empty");
        ca_ = new peers::TestCa(*root_ / "ca");
        const std::string moved = "    location = /moved { return 302 /file; }\n";
        good_ = new peers::Nginx(*root_ / "good", {*root_ / "www", ca_->issue("good"), moved});
        misnamed_ = new peers::Nginx(*root_ / "misnamed", {*root_ / "www", ca_->issue("misnamed", "DNS:other.example"), ""});
        plain_ = new peers::Nginx(*root_ / "plain", {*root_ / "www", std::nullopt, ""});
    }
    static void TearDownTestSuite() {
        delete plain_;
        delete misnamed_;
        delete good_;
        delete ca_;
        fs::remove_all(*root_);
        delete root_;
    }

    static inline fs::path* root_ = nullptr;
    static inline peers::TestCa* ca_ = nullptr;
    static inline peers::Nginx* good_ = nullptr;
    static inline peers::Nginx* misnamed_ = nullptr;
    static inline peers::Nginx* plain_ = nullptr;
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
        {"https, trusted", [] { return good_->url("file"); }, true, HttpOutcome::Ok, 200, 300000},
        {"https, empty body", [] { return good_->url("empty"); }, true, HttpOutcome::Ok, 200, 0},
        {"plain http", [] { return plain_->url("file"); }, false, HttpOutcome::Ok, 200, 300000},
        {"https, CA outside the system store", [] { return good_->url("file"); }, false, HttpOutcome::Tls, 0, 0},
        {"https, certificate for another name", [] { return misnamed_->url("file"); }, true, HttpOutcome::Tls, 0, 0},
        {"not found", [] { return good_->url("missing"); }, true, HttpOutcome::Status, 404, 0},
        {"redirect is not followed", [] { return good_->url("moved"); }, true, HttpOutcome::Status, 302, 0},
        {"nothing listens",
         [] { return "https://127.0.0.1:" + std::to_string(peers::unused_port()) + "/file"; }, true,
         HttpOutcome::Unreachable, 0, 0},
        {"another scheme", [] { return std::string("file:///etc/hostname"); }, true, HttpOutcome::Failed, 0, 0},
        {"the sink stops", [] { return good_->url("file"); }, true, HttpOutcome::Stopped, 200, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::ScopedEnv trust("SSL_CERT_FILE", c.trust_test_ca ? std::optional<std::string>(ca_->ca_file().string())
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
