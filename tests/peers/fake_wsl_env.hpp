#pragma once
// In-process helper for tests that drive code which runs wsl.exe.
//
//   qv::peers::FakeWslEnv wsl;                       // temp folder with wsl.exe -> qv-fake-wsl,
//   wsl.set_script(R"({"rules": [...]})");           // put first on PATH for the object's life
//   ... code under test runs "wsl.exe" ...
//   EXPECT_EQ(wsl.calls()[0], (std::vector<std::string>{"--list", "--verbose"}));
//
// The stand-in's path comes from the compile definition QV_FAKE_WSL_PATH, which the peers'
// CMake target `qv_test_peers` sets for every test that links it. On Windows the program takes
// wsl.exe from the system folder alone, where the wine prefix holds the stand-in for every test
// at once (scripts/windows-prefix.sh): there the script and the log are the object's, and a
// missing wsl.exe cannot be shown.
#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::peers {

namespace fake_wsl_env_os {

#ifdef _WIN32
inline void set(const char* name, const char* value) { ::_putenv_s(name, value ? value : ""); }
inline int process_id() { return ::_getpid(); }
constexpr char kPathSeparator = ';';
inline void uninstall(const std::filesystem::path&) {
    throw std::logic_error("a missing wsl.exe cannot be shown here: the program takes the system folder's");
}
// Under wine a folder of the Linux side's, where its peers write too: the build's own scratch folder,
// the drive S:, when the harness names one (QV_WINE_SCRATCH; scripts/test-windows.sh says why), else
// Z:\tmp.
inline std::filesystem::path make_temp_dir() {
    std::error_code ec;
    std::filesystem::path linux_side("Z:\\tmp");
    if (const char* scratch = std::getenv("QV_WINE_SCRATCH"); scratch != nullptr && scratch[0] == '/')
        linux_side = "S:\\";
    const auto base = std::filesystem::is_directory(linux_side, ec) ? linux_side : std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("qv-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
    std::abort();
}
#else
inline void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}
inline int process_id() { return ::getpid(); }
constexpr char kPathSeparator = ':';
inline void install(const std::filesystem::path& program, const std::filesystem::path& as) {
    std::filesystem::create_symlink(program, as);
}
inline void uninstall(const std::filesystem::path& as) { std::filesystem::remove(as); }
inline std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}
#endif

}  // namespace fake_wsl_env_os

// Sets an environment variable for the object's life and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        fake_wsl_env_os::set(name, value ? value->c_str() : nullptr);
    }
    ~ScopedEnv() { fake_wsl_env_os::set(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir() : path_(fake_wsl_env_os::make_temp_dir()) {}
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
          path_env_("PATH", (dir_.path() / "bin").string() + fake_wsl_env_os::kPathSeparator + current_path()),
          script_env_("QV_FAKE_WSL_SCRIPT", script_.string()),
          log_env_("QV_FAKE_WSL_LOG", log_.string()),
          owner_env_("QV_FAKE_WSL_OWNER", std::to_string(fake_wsl_env_os::process_id())) {
        std::filesystem::create_directories(bin_);
#ifndef _WIN32
        fake_wsl_env_os::install(QV_FAKE_WSL_PATH, bin_ / "wsl.exe");
#endif
        set_script(R"({"rules": []})");
    }

    void set_script(const std::string& json) {
        std::ofstream(script_, std::ios::trunc) << json;
    }
    // Removes wsl.exe from the folder, so that starting it fails (POSIX only).
    void remove_program() { fake_wsl_env_os::uninstall(bin_ / "wsl.exe"); }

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
