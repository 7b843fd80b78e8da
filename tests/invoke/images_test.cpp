// The image commands through the real dispatcher: the harness is installed in a folder of its own
// beside the trusted key, as an installation places the desktop, and fetches from nginx over TLS.
#include "fixture.hpp"
#include "fake_bridge.hpp"
#include "fake_wsl_env.hpp"
#include "image_host.hpp"

#include <sstream>

namespace qv::invoke_testing {
namespace {

class ImageCommands : public InvokeTest {
public:
    static void SetUpTestSuite() { host_ = new Host; }
    static void TearDownTestSuite() {
        delete host_;
        host_ = nullptr;
    }

    // A release of "pi" signed by a key made now, served over TLS.
    struct Host {
        Host() {
            gpg.make_key("signer@test");
            key = gpg.export_public({"signer@test"});
            peers::pi_release(gpg, "signer@test", "", (1 << 19) + 7).write(dir.path() / "www" / "release");
        }
        peers::TempDir dir;
        peers::Gpg gpg{dir.path() / "gnupg"};
        std::string key;
        peers::TestCa ca{dir.path() / "ca"};
        peers::Nginx nginx{dir.path() / "nginx", {dir.path() / "www", ca.issue("image-host"), ""}};
    };
    static inline Host* host_ = nullptr;

protected:
    void SetUp() override {
        InvokeTest::SetUp();
        fs::create_directories(root / "install");
        program = root / "install" / "quarnvale-invoke";
        std::error_code ec;
        fs::create_hard_link(QV_INVOKE_PATH, program, ec);
        if (ec) fs::copy_file(QV_INVOKE_PATH, program);
        env["QUARNVALE_WORKSPACE_ADDRESS"] = bridge.address();
        env["QUARNVALE_IMAGE_BASE_URL"] = host_->nginx.url("release/");
        env["SSL_CERT_FILE"] = host_->ca.ca_file().string();
    }
    void install_key() { std::ofstream(root / "install" / peers::kSigningKeyFile) << host_->key; }
    InvokeRun run(const std::vector<std::string>& args) { return run_invoke_at(program.string(), args, env); }
    // The "event <name> <payload>" lines the harness writes for what the page would receive.
    static std::vector<std::string> events(const std::string& err) {
        std::vector<std::string> out;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("event ", 0) == 0) out.push_back(line.substr(6));
        return out;
    }

    fs::path program;
    peers::FakeBridge bridge;
};

TEST_F(ImageCommands, DownloadLoadsTheImageAndTellsThePage) {
    install_key();
    auto status = run({"silo_images_status"});
    EXPECT_EQ(status.first(), R"(ok [{"name":"pi","image":"","size_bytes":0,"state":"missing"}])");

    auto download = run({"--wait", "silo_images_download", R"({"names":["*"]})"});
    ASSERT_EQ(download.exit_code, 0) << download.err;
    EXPECT_EQ(download.first(), R"(ok "job-1")");
    ASSERT_EQ(download.lines.size(), 2u);
    const auto jobs = nlohmann::json::parse(download.lines[1]);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["kind"], "imageDownload");
    EXPECT_EQ(jobs[0]["subject"], "pi");
    EXPECT_EQ(jobs[0]["state"], "succeeded");
    EXPECT_EQ(jobs[0]["summary"], "1 image(s) downloaded and loaded");

    const std::string p = "silo-image-progress ";
    const std::string total = std::to_string((1 << 19) + 7);
    EXPECT_EQ(events(download.err),
              (std::vector<std::string>{
                  p + R"({"name":"pi","phase":"download","done":false,"error":null})",
                  p + R"({"name":"pi","phase":"download","received":262144,"total":)" + total + R"(,"done":false,"error":null})",
                  p + R"({"name":"pi","phase":"download","received":524288,"total":)" + total + R"(,"done":false,"error":null})",
                  p + R"({"name":"pi","phase":"download","received":)" + total + R"(,"total":)" + total + R"(,"done":false,"error":null})",
                  p + R"({"name":"pi","phase":"verify","done":false,"error":null})",
                  p + R"({"name":"pi","phase":"load","done":false,"error":null})",
                  p + R"({"name":"pi","phase":"load","done":true,"error":null})",
              }));
    const fs::path images = root / "programdata" / "quarnvale" / "images";
    EXPECT_TRUE(fs::is_regular_file(images / peers::kPiArchive));
    EXPECT_EQ(read(images / "manifest.json"), read(host_->dir.path() / "www" / "release" / "manifest.json"));

    status = run({"silo_images_status"});
    EXPECT_EQ(status.first(), R"(ok [{"name":"pi","image":"quarnvale/pi:latest","size_bytes":0,"state":"present"}])");
}

// Without the trusted key the status rows still answer from the runtime, so that the panel and the
// new-silo dialog show what it holds; only the downloads fail, naming the file.
TEST_F(ImageCommands, WithoutTheTrustedKeyOnlyDownloadsFail) {
    const std::string error = "err the trusted image-signing key file " + (root / "install" / peers::kSigningKeyFile).string() +
                              " is missing; reinstall Quarnvale Desktop";
    for (const auto& args : std::vector<std::vector<std::string>>{{"silo_images_download", R"({"names":["pi"]})"},
                                                                  {"silo_images_download_latest"}}) {
        SCOPED_TRACE(args[0]);
        auto r = run(args);
        EXPECT_EQ(r.first(), error);
        EXPECT_TRUE(events(r.err).empty());
    }
    EXPECT_TRUE(bridge.requests().empty());
    auto status = run({"silo_images_status"});
    EXPECT_EQ(status.first(), R"(ok [{"name":"pi","image":"","size_bytes":0,"state":"missing"}])");
    EXPECT_EQ(bridge.requests().size(), 1u);
}

}  // namespace
}  // namespace qv::invoke_testing
