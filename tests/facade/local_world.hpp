#pragma once
// Everything a local facade reads, pointed at test stand-ins for the life of the object: the
// bridge and policy addresses, the operator token file, the paired-runtime store, the
// program-data folder, a scripted wsl.exe and a clock that skips every pause.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_wsl_env.hpp"
#include "platform/system/clock.hpp"
#include "scripted_services.hpp"

namespace qv::test {

class LocalWorld {
public:
    LocalWorld(const std::string& bridge_address, const std::string& policy_address,
               std::shared_ptr<platform::Clock> clock = std::make_shared<platform::VirtualClock>())
        : clock_(std::move(clock)), use_clock_(clock_) {
        std::filesystem::create_directories(dir_.path() / "programdata");
        env_.emplace_back(std::make_unique<peers::ScopedEnv>("QUARNVALE_WORKSPACE_ADDRESS", bridge_address));
        env_.emplace_back(std::make_unique<peers::ScopedEnv>("QUARNVALE_POLICY_ADDRESS", policy_address));
        env_.emplace_back(std::make_unique<peers::ScopedEnv>("QUARNVALE_OPERATOR_TOKEN_FILE", token_path().string()));
        env_.emplace_back(std::make_unique<peers::ScopedEnv>("QUARNVALE_REMOTE_RUNTIMES_FILE", store_path().string()));
        env_.emplace_back(
            std::make_unique<peers::ScopedEnv>("PROGRAMDATA", (dir_.path() / "programdata").string()));
        env_.emplace_back(std::make_unique<peers::ScopedEnv>("QUARNVALE_WSL_DISTRO", std::nullopt));
    }

    std::filesystem::path token_path() const { return dir_.path() / "operator-token"; }
    std::filesystem::path store_path() const { return dir_.path() / "remote-runtimes.json"; }
    std::filesystem::path log_path() const { return dir_.path() / "calls.log"; }
    std::filesystem::path state_root() const { return dir_.path() / "programdata" / "quarnvale"; }
    void store_token(const std::string& token) { std::ofstream(token_path(), std::ios::trunc) << token; }
    void write_store(const std::string& json) { std::ofstream(store_path(), std::ios::trunc) << json; }

    // The lines both scripted services logged, in arrival order, since the last call.
    std::vector<std::string> take_events() {
        std::vector<std::string> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        in.close();
        std::ofstream(log_path(), std::ios::trunc);
        return out;
    }

    peers::FakeWslEnv& wsl() { return wsl_; }

private:
    peers::TempDir dir_;
    peers::FakeWslEnv wsl_;
    std::vector<std::unique_ptr<peers::ScopedEnv>> env_;
    std::shared_ptr<platform::Clock> clock_;
    platform::ScopedClock use_clock_;
};

}  // namespace qv::test
