#pragma once
// In-process helper for tests that drive code which runs wsl.exe.
//
//   qv::peers::FakeWslEnv wsl;                       // temp folder with wsl.exe -> qv-fake-wsl,
//   wsl.set_script(R"({"rules": [...]})");           // put first on PATH for the object's life
//   ... code under test runs "wsl.exe" ...
//   EXPECT_EQ(wsl.calls()[0], (std::vector<std::string>{"--list", "--verbose"}));
//
// The stand-in's path comes from the compile definition QV_FAKE_WSL_PATH, which the peers'
// CMake target `qv_test_peers` sets for every test that links it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::peers {

// Sets an environment variable for the object's life and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class FakeWslEnv {
public:
    FakeWslEnv()
        : bin_(dir_.path() / "bin"),
          script_(dir_.path() / "script.json"),
          log_(dir_.path() / "calls.log"),
          path_env_("PATH", (dir_.path() / "bin").string() + ":" + current_path()),
          script_env_("QV_FAKE_WSL_SCRIPT", script_.string()),
          log_env_("QV_FAKE_WSL_LOG", log_.string()),
          owner_env_("QV_FAKE_WSL_OWNER", std::to_string(::getpid())) {
        std::filesystem::create_directories(bin_);
        std::filesystem::create_symlink(QV_FAKE_WSL_PATH, bin_ / "wsl.exe");
        set_script(R"({"rules": []})");
    }

    void set_script(const std::string& json) {
        std::ofstream(script_, std::ios::trunc) << json;
    }
    // Removes wsl.exe from the folder, so that starting it fails.
    void remove_program() { std::filesystem::remove(bin_ / "wsl.exe"); }

    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        return out;
    }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    static std::string current_path() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }
    TempDir dir_;
    std::filesystem::path bin_, script_, log_;
    ScopedEnv path_env_, script_env_, log_env_, owner_env_;
};

}  // namespace qv::peers
