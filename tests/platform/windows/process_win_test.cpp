#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "adapter/runtime/wsl.hpp"
#include "eventually.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/host.hpp"
#include "platform/system/process.hpp"
#include "win_support.hpp"
#include "wsl/runner.hpp"

namespace pf = qv::platform;
using namespace std::chrono_literals;
using qv::wintest::StandInWsl;

#define REQUIRE_STAND_IN() \
    if (!StandInWsl::present()) GTEST_SKIP() << "the harness puts the wsl.exe stand-in into the system folder"

namespace {
pf::ProcessSpec stand_in(std::vector<std::string> args) { return {pf::system_program("wsl.exe"), std::move(args)}; }
}  // namespace

TEST(WindowsProcess, WslIsStartedFromTheSystemFolder) {
    wchar_t sys[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH + 1);
    ASSERT_NE(n, 0u);
    EXPECT_EQ(qv::wintest::widen(pf::system_program("wsl.exe")), std::wstring(sys, n) + L"\\wsl.exe");
}

TEST(WindowsProcess, ChildPipesAreOpenToTheUserAlone) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    // The child reads back the access lists of the pipes it writes to. (That they refuse clients
    // from other machines cannot be shown here: wine has no remote pipe clients.)
    wsl.set_script(R"({"rules": [{"args": ["access"], "responses": [{"stdio_access": true}]}]})");
    auto r = pf::run_process(stand_in({"access"}), 30s);
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    const auto line_end = r.output.out.find('\n');
    ASSERT_NE(line_end, std::string::npos) << r.output.out;
    const std::string out = r.output.out.substr(0, line_end);
    const std::string err = r.output.out.substr(line_end + 1, r.output.out.size() - line_end - 2);
    EXPECT_TRUE(qv::wintest::owner_only_text(out)) << "standard output";
    EXPECT_TRUE(qv::wintest::owner_only_text(err)) << "standard error";
}

TEST(WindowsProcess, ChildPipeNamesTakenFirstStopNoStart) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    wsl.set_script(R"({"rules": [{"args": ["ok"], "responses": [{"stdout": "fine"}]}]})");
    // Pipes of the names that another process could guess (this process's id and a count from 0),
    // made first here as that process would make them.
    std::vector<HANDLE> taken;
    for (int serial = 0; serial < 3000; ++serial) {
        const std::wstring name =
            L"\\\\.\\pipe\\quarnvale-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial);
        HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE, 1,
                                    0, 0, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) taken.push_back(h);
    }
    auto r = pf::run_process(stand_in({"ok"}), 30s);
    for (HANDLE h : taken) CloseHandle(h);
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    EXPECT_EQ(r.output.out, "fine");
    // A name refused as taken is tried afresh; with 128 random bits in each name no test can make
    // one taken, so that path is not shown here.
}

TEST(WindowsProcess, ANulInsideAnArgumentIsRefusedBeforeTheStart) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    // CreateProcessW reads the command line up to its first NUL: the rest would be dropped unseen.
    const pf::ProcessSpec spec = stand_in({"first", std::string("sec\0ond", 7), "third"});
    auto r = pf::run_process(spec, 30s);
    EXPECT_EQ(r.status, pf::RunStatus::StartFailed);
    EXPECT_EQ(r.error, "argument 2 holds a NUL character");
    EXPECT_FALSE(pf::ChildProcess::start(spec).has_value());
    EXPECT_FALSE(pf::start_detached(spec));
    EXPECT_TRUE(wsl.calls().empty()) << "the child was started";
}

TEST(WindowsProcess, ChildReadsBackEveryArgumentUnchanged) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    const std::vector<std::string> table = {
        "plain",
        "two words",
        "",
        "tab\there",
        "say \"hi\"",
        "\"",
        "C:\\Program Files\\dir\\",       // a trailing backslash inside quotes
        "back\\\\\"quote",                 // backslashes just before a quote
        "\\\\server\\share\\no-space",     // backslashes elsewhere stay single
        "end\\\\",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91",  // UTF-8 through UTF-16
        "a&b|c<d>e^f%PATH%",               // no shell: nothing is interpreted
    };
    auto r = pf::run_process(stand_in(table), 30s);
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    auto calls = wsl.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(calls[0][i], table[i]) << "argument " << i;
}

TEST(WindowsProcess, ExitStatusIsReadAsSigned) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    wsl.set_script(R"({"rules": [
        {"args": ["zero"], "responses": [{"stdout": "fine", "exit": 0}]},
        {"args": ["one"], "responses": [{"stderr": "bad", "exit": 1}]},
        {"args": ["minus-one"], "responses": [{"exit": -1}]}]})");
    struct Case {
        const char* arg;
        std::int32_t code;
    } cases[] = {{"zero", 0}, {"one", 1}, {"minus-one", -1}};
    for (const auto& c : cases) {
        auto r = qv::runtime::run_wsl({c.arg}, 30);
        ASSERT_TRUE(std::holds_alternative<qv::runtime::WslOutput>(r)) << c.arg;
        EXPECT_EQ(std::get<qv::runtime::WslOutput>(r).exit_code, c.code) << c.arg;
        auto installer = qv::installer::run_wsl({c.arg}, std::chrono::seconds(30));
        ASSERT_TRUE(std::holds_alternative<qv::installer::WslOutput>(installer)) << c.arg;
        EXPECT_EQ(std::get<qv::installer::WslOutput>(installer).exit_code, c.code) << c.arg;
    }
    auto r = pf::run_process(stand_in({"one"}), 30s);
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    EXPECT_EQ(r.output.err, "bad");
}

TEST(WindowsProcess, DistroStateFromAUtf16Listing) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    wsl.set_script(R"({"rules": [{"args": ["--list", "--verbose"], "responses": [{
        "stdout": "  NAME                STATE     VERSION\r\n* quarnvale-ubuntu    Running   2\r\n  other    Stopped   2\r\n",
        "stdout_encoding": "utf16le"}]}]})");
    qv::wintest::ScopedEnv distro("QUARNVALE_WSL_DISTRO", std::nullopt);
    auto state = qv::runtime::wsl_distro_state();
    EXPECT_TRUE(state.wsl_present);
    EXPECT_EQ(state.state, qv::runtime::WslState::Running);
    qv::wintest::ScopedEnv other("QUARNVALE_WSL_DISTRO", "other");
    EXPECT_EQ(qv::runtime::wsl_distro_state().state, qv::runtime::WslState::Stopped);
    EXPECT_EQ(wsl.calls().size(), 2u);
}

TEST(WindowsProcess, ChildStillRunningAtItsDeadlineIsKilled) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    wsl.set_script(R"({"rules": [{"args": ["--list", "--verbose"], "responses": [{"delay_ms": 60000}]}]})");
    pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.25));  // the 2 s deadline passes in 0.5 s
    auto state = qv::runtime::wsl_distro_state();
    EXPECT_TRUE(state.wsl_present);
    EXPECT_EQ(state.state, qv::runtime::WslState::Stopping);
    EXPECT_EQ(wsl.calls().size(), 1u);
    EXPECT_TRUE(qv::wintest::live_children(L"wsl.exe").empty()) << "the child outlived its deadline";
}

TEST(WindowsProcess, DrainsBothStreamsWhileWaiting) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    // Far more than a pipe holds: a runner that reads only after the exit would wait forever.
    wsl.set_script(R"({"rules": [{"args": ["big"], "responses": [{
        "stdout": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "stdout_repeat": 50000,
        "stderr": "e", "exit": 3}]}]})");
    auto r = pf::run_process(stand_in({"big"}), 120s);
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    EXPECT_EQ(r.output.out.size(), 64u * 50000u);
    EXPECT_EQ(r.output.out.substr(0, 16), "0123456789abcdef");
    EXPECT_EQ(r.output.err, "e");
    EXPECT_EQ(r.output.exit_code, 3);
}

TEST(WindowsProcess, ReadsEachStreamToItsEndOrMarksItCutAtTheDeadline) {
    // The stand-in exits at once; a helper it started shares its streams. The deadline passes only
    // while the helper holds them open without end (until the run stops reading).
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    struct Case {
        const char* what;
        nlohmann::json after_exit;
        pf::Duration deadline;
        std::string out, err;
        bool open;
    } cases[] = {
        {"the helper writes after the exit", {{"stdout", "-tail"}, {"stderr", "late"}, {"delay_ms", 300}}, 120s,
         "head-tail", "late", false},
        {"the helper holds the streams past the deadline", {{"stdout", "never"}, {"delay_ms", 3600000}}, 5s, "head", "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json response = {{"stdout", "head"}, {"exit", 3}, {"after_exit", c.after_exit}};
        nlohmann::json rule = {{"args", {"run"}}, {"responses", {response}}};
        wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
        auto r = pf::run_process(stand_in({"run"}), c.deadline);
        ASSERT_EQ(r.status, pf::RunStatus::Finished);
        EXPECT_EQ(r.output.exit_code, 3);
        EXPECT_EQ(r.output.out, c.out);
        EXPECT_EQ(r.output.err, c.err);
        EXPECT_EQ(r.output.out_cut, c.open);
        EXPECT_EQ(r.output.err_cut, c.open);
        EXPECT_EQ(r.output.out_open, c.open);
        EXPECT_EQ(r.output.err_open, c.open);
    }
}

TEST(WindowsProcess, TellsNoSuchProgramFromOneThatCannotBeStarted) {
    // Only nothing at all at the name (no such file, no such folder on the way) is no such program.
    namespace fs = std::filesystem;
    qv::wintest::TempDir dir;
    const fs::path folder = dir.path() / "folder.exe", text = dir.path() / "text.exe";
    fs::create_directory(folder);
    std::ofstream(text, std::ios::binary) << "not a program\n";
    auto name = [](const fs::path& p) { return qv::wintest::narrow(p.native()); };
    struct Case {
        std::string program;
        pf::RunStatus status;
    } cases[] = {
        {"qv-no-such-program-anywhere", pf::RunStatus::NoSuchProgram},
        {name(dir.path() / "missing.exe"), pf::RunStatus::NoSuchProgram},
        {name(dir.path() / "no-folder" / "missing.exe"), pf::RunStatus::NoSuchProgram},
        {"", pf::RunStatus::StartFailed},  // what system_program() gives without the system folder
        {name(folder), pf::RunStatus::StartFailed},
        {name(text), pf::RunStatus::StartFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto r = pf::run_process({c.program, {}}, 30s);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(pf::ChildProcess::start({c.program, {}}).has_value());
        EXPECT_FALSE(pf::start_detached({c.program, {}}));
    }
}

TEST(WindowsProcess, KeepsTheBeginningOfEachStreamUpToTheBound) {
    // The rest is read and dropped: the child runs to its end and its exit code is read.
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    const std::string line(64, 'o');
    const std::size_t lines = pf::kKeptOutputBytes / line.size();
    struct Case {
        std::size_t out_lines;
        std::size_t err_bytes;
    } cases[] = {{lines, 1}, {lines + 1, 1}, {1, pf::kKeptOutputBytes + 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.out_lines) + " lines and " + std::to_string(c.err_bytes) + " bytes");
        nlohmann::json response = {{"stdout", line}, {"stdout_repeat", c.out_lines},
                                   {"stderr", "e" + std::string(c.err_bytes - 1, 'x')}, {"exit", 3}};
        nlohmann::json rule = {{"args", {"big"}}, {"responses", {response}}};
        wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
        auto r = pf::run_process(stand_in({"big"}), 120s);
        ASSERT_EQ(r.status, pf::RunStatus::Finished);
        EXPECT_EQ(r.output.exit_code, 3);
        EXPECT_EQ(r.output.out.size(), std::min(c.out_lines * line.size(), pf::kKeptOutputBytes));
        EXPECT_EQ(r.output.err.size(), std::min(c.err_bytes, pf::kKeptOutputBytes));
        EXPECT_EQ(r.output.err.front(), 'e');
        EXPECT_EQ(r.output.out_cut, c.out_lines > lines);
        EXPECT_EQ(r.output.err_cut, c.err_bytes > pf::kKeptOutputBytes);
    }
}

TEST(WindowsProcess, ChildProcessWaitsAndDetachedStartDoesNot) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    wsl.set_script(R"({"rules": [{"args": ["seven"], "responses": [{"exit": 7}]},
                                 {"args": ["linger"], "responses": [{"delay_ms": 20000}]}]})");
    auto child = pf::ChildProcess::start(stand_in({"seven"}));
    ASSERT_TRUE(child.has_value());
    EXPECT_GT(child->pid(), 0);
    EXPECT_EQ(child->wait(), 7);
    EXPECT_EQ(child->wait(), std::nullopt);  // reaped once

    ASSERT_TRUE(pf::start_detached(stand_in({"linger"})));
    // Still running when the start returned (it ends with this process at the latest).
    EXPECT_EQ(qv::wintest::live_children(L"wsl.exe").size(), 1u);
}

// A start whose handle list cannot be set is refused rather than handing the child every
// inheritable handle; nothing from outside makes the list fail, so only its effect is shown here.
TEST(WindowsProcess, ChildInheritsNoHandleButItsStandardStreams) {
    REQUIRE_STAND_IN();
    StandInWsl wsl;
    wsl.set_script(R"({"rules": [{"args": ["linger"], "responses": [{"delay_ms": 20000}]}]})");
    // An inheritable pipe that this process holds, as a library or the C runtime may hold one.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    // The child dies at its deadline, 6 s of real time: long after it has started on a busy machine,
    // well before its own 20 s are up.
    pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.4));
    std::thread run([] { pf::run_process({pf::system_program("wsl.exe"), {"linger"}}, 15s); });
    // Asserted after the join: a failed assertion here would leave the thread joinable.
    const bool started = qv::peers::eventually([&] { return !wsl.calls().empty(); }) && wsl.calls().size() == 1;
    CloseHandle(write_end);
    // The last writer is gone unless the child holds a copy: the read ends at once.
    char byte;
    DWORD n = 0;
    BOOL got = ReadFile(read_end, &byte, 1, &n, nullptr);
    DWORD error = GetLastError();
    bool child_alive = !qv::wintest::live_children(L"wsl.exe").empty();
    run.join();
    CloseHandle(read_end);
    ASSERT_TRUE(started);
    EXPECT_FALSE(got);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(child_alive) << "the end-of-file came only when the child died";
}

TEST(WindowsProcess, BrowserHandOffRefusesWhatTheCommandInterpreterWouldActOn) {
    // The hand-off goes through "cmd /c start", which would run a second command after "&" and
    // expand "%...%"; nothing of the kind reaches it (and nothing here is started).
    for (const char* url : {"http://127.0.0.1:1/&calc", "http://127.0.0.1:1/|x", "http://127.0.0.1:1/%PATH%",
                            "http://127.0.0.1:1/\"x", "http://127.0.0.1:1/ x", "http://127.0.0.1:1/^x",
                            "http://127.0.0.1:1/<x", "http://127.0.0.1:1/(x)", ""})
        EXPECT_FALSE(pf::open_url_in_system_browser(url)) << url;
    EXPECT_TRUE(qv::wintest::live_children(L"cmd.exe").empty());
}
