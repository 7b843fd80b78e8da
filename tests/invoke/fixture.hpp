// Shared fixture of the black-box command tests: a private APPDATA/PROGRAMDATA, an empty PATH,
// the local service addresses pointing at closed ports, and helpers for the scripted wsl.exe.
#pragma once

#include "run_invoke.hpp"
#include "tcp_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace qv::invoke_testing {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Accepts loopback connections and closes them at once; counts them.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                if (stop_) {
                    ::close(c);
                    return;
                }
                ++accepted_;
                ::close(c);
            }
        });
    }
    ~Listener() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A loopback port with nothing listening on it, held until the test program ends so that no other
// test or peer takes it meanwhile.
inline std::string closed_address() { return "127.0.0.1:" + std::to_string(qv::peers::unused_port()); }

class InvokeTest : public ::testing::Test {
protected:
    fs::path root;
    Env env;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qv-invoke-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directories(root / "appdata");
        fs::create_directories(root / "programdata");
        fs::create_directories(root / "bin");
        env = {
            {"APPDATA", (root / "appdata").string()},
            {"PROGRAMDATA", (root / "programdata").string()},
            // No wsl.exe and no browser unless a test puts one into bin.
            {"PATH", (root / "bin").string()},
            {"QUARNVALE_OPERATOR_TOKEN_FILE", std::nullopt},
            {"QUARNVALE_REMOTE_RUNTIMES_FILE", std::nullopt},
            {"QUARNVALE_WSL_DISTRO", std::nullopt},
            {"QUARNVALE_FORCE_BUILDID", std::nullopt},
            {"QUARNVALE_WORKSPACE_ADDRESS", closed_address()},
            {"QUARNVALE_POLICY_ADDRESS", closed_address()},
        };
    }
    void TearDown() override { fs::remove_all(root); }

    InvokeRun invoke(const std::vector<std::string>& args) { return run_invoke(args, env); }

    // Puts the scripted wsl.exe stand-in first on PATH.
    void fake_wsl(const std::string& script) {
        if (!fs::exists(root / "bin" / "wsl.exe")) fs::create_symlink(QV_FAKE_WSL_PATH, root / "bin" / "wsl.exe");
        std::ofstream(root / "wsl-script.json", std::ios::trunc) << script;
        env["QV_FAKE_WSL_SCRIPT"] = (root / "wsl-script.json").string();
        env["QV_FAKE_WSL_LOG"] = (root / "wsl-calls.log").string();
    }
    static std::string listing(const std::string& state) {
        return nlohmann::json{{"rules",
                               {{{"args", {"--list", "--verbose"}},
                                 {"responses",
                                  {{{"stdout", "  NAME                   STATE           VERSION\n* quarnvale-ubuntu    " + state + "         2\n"},
                                    {"stdout_encoding", "utf16le"},
                                    {"exit", 0}}}}}}}}
            .dump();
    }
    // Runs the command and returns its answer JSON, failing the test on an error.
    nlohmann::json ok(const std::string& command, const std::string& args = "{}") {
        auto run = invoke({command, args});
        EXPECT_EQ(run.exit_code, 0) << command << ": " << run.first();
        if (run.first().rfind("ok ", 0) != 0) return nullptr;
        return nlohmann::json::parse(run.first().substr(3));
    }
    std::string err(const std::string& command, const std::string& args = "{}") {
        auto run = invoke({command, args});
        EXPECT_EQ(run.exit_code, 1) << command << ": " << run.first();
        return run.first().rfind("err ", 0) == 0 ? run.first().substr(4) : run.first();
    }
    // Creates a silo through the command and waits for its job.
    void create(const std::string& id) {
        auto run = invoke({"--wait", "create_silo",
                           nlohmann::json{{"id", id}, {"egressPolicy", "deny"}, {"imageId", "pi"}, {"variables", nlohmann::json::object()},
                                {"secrets", nlohmann::json::object()}, {"allowedDestinations", nlohmann::json::array()}}
                               .dump()});
        ASSERT_EQ(run.exit_code, 0) << run.first();
        ASSERT_EQ(run.lines.size(), 2u);
        auto jobs = nlohmann::json::parse(run.lines[1]);
        ASSERT_EQ(jobs.size(), 1u);
        ASSERT_EQ(jobs[0]["state"], "succeeded") << jobs.dump();
    }
    fs::path token_file() const { return root / "appdata" / "com.torvelin42.quarnvale" / "operator-token"; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};


}  // namespace qv::invoke_testing
