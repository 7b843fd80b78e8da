#pragma once
// In-process helper for tests that drive code which runs wsl.exe.
//
//   qv::peers::FakeWslEnv wsl;                       // temp folder with wsl.exe -> qv-fake-wsl,
//   wsl.set_script(R"({"rules": [...]})");           // put first on PATH for the object's life
//   ... code under test runs "wsl.exe" ...
//   EXPECT_EQ(wsl.calls()[0], (std::vector<std::string>{"--list", "--verbose"}));
//
//   wsl.set_program(qv::peers::WslProgram::Folder);  // a folder at wsl.exe's name: no start
//
// The stand-in's path comes from the compile definition QV_FAKE_WSL_PATH, which the peers'
// CMake target `qv_test_peers` sets for every test that links it. On Windows the program takes
// wsl.exe from the system folder alone, where the wine prefix holds the stand-in for every test
// at once (scripts/windows-prefix.sh): there the script and the log are the object's, and what
// lies at wsl.exe's name can be changed only in a prefix of the test program's own
// (scripts/windows-own-prefix.sh, which sets QV_WSL_OWN_PREFIX); can_set_program() says whether.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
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

// What lies at wsl.exe's name: the stand-in, nothing at all, a folder, or a file that is no program
// (POSIX: one without execute permission).
enum class WslProgram { StandIn, Missing, Folder, NotAProgram };

namespace fake_wsl_env_os {

// Puts `what` at `at` in place of whatever lies there now; `stand_in` is the program to link to
// (POSIX) or the stand-in kept aside (Windows).
inline void place(const std::filesystem::path& at, WslProgram what, const std::filesystem::path& stand_in) {
    namespace fs = std::filesystem;
    fs::remove_all(at);
    switch (what) {
        case WslProgram::StandIn:
#ifdef _WIN32
            fs::copy_file(stand_in, at);
#else
            fs::create_symlink(stand_in, at);
#endif
            break;
        case WslProgram::Missing:
            break;
        case WslProgram::Folder:
            fs::create_directory(at);
            break;
        case WslProgram::NotAProgram:
            std::ofstream(at, std::ios::binary) << "not a program\n";
            fs::permissions(at, fs::perms::owner_read | fs::perms::owner_write);
            break;
    }
}

#ifdef _WIN32
inline void set(const char* name, const char* value) { ::_putenv_s(name, value ? value : ""); }
inline int process_id() { return ::_getpid(); }
constexpr char kPathSeparator = ';';
inline std::filesystem::path system_wsl() {
    wchar_t sys[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("the system folder cannot be read");
    return std::filesystem::path(std::wstring(sys, n)) / L"wsl.exe";
}
inline bool program_settable() {
    const char* own = std::getenv("QV_WSL_OWN_PREFIX");
    return own != nullptr && std::string(own) == "1";
}
// The stand-in's copy beside it, made at the first change and put back at the end.
inline std::filesystem::path stand_in_aside() { return system_wsl().parent_path() / L"qv-wsl-stand-in.exe"; }
inline void set_program(WslProgram what) {
    if (!program_settable())
        throw std::logic_error("wsl.exe can be changed only in a prefix of the test's own (QV_WSL_OWN_PREFIX)");
    const auto aside = stand_in_aside();
    if (!std::filesystem::exists(aside)) std::filesystem::copy_file(system_wsl(), aside);
    place(system_wsl(), what, aside);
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
inline bool program_settable() { return true; }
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
        set_program(WslProgram::StandIn);
        set_script(R"({"rules": []})");
    }
    ~FakeWslEnv() {
#ifdef _WIN32
        try {
            if (changed_) fake_wsl_env_os::set_program(WslProgram::StandIn);
        } catch (const std::exception&) {
        }
#endif
    }
    FakeWslEnv(const FakeWslEnv&) = delete;
    FakeWslEnv& operator=(const FakeWslEnv&) = delete;

    void set_script(const std::string& json) {
        std::ofstream(script_, std::ios::trunc) << json;
    }
    // Whether set_program() can change what lies at wsl.exe's name here.
    static bool can_set_program() { return fake_wsl_env_os::program_settable(); }
    // Puts `what` at wsl.exe's name, until the next call (or, on Windows, the object's end).
    void set_program(WslProgram what) {
#ifdef _WIN32
        if (what == WslProgram::StandIn && !changed_) return;  // the prefix's own
        fake_wsl_env_os::set_program(what);
        changed_ = true;
#else
        fake_wsl_env_os::place(bin_ / "wsl.exe", what, QV_FAKE_WSL_PATH);
#endif
    }
    // Takes wsl.exe away, so that there is no such program to start.
    void remove_program() { set_program(WslProgram::Missing); }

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
#ifdef _WIN32
    bool changed_ = false;
#endif
};

}  // namespace qv::peers
