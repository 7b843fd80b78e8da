#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fake_wsl_env.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/process.hpp"

namespace pf = qv::platform;
using namespace std::chrono_literals;

namespace {
pf::RunResult sh(const std::string& script, pf::Duration timeout = 10s) {
    return pf::run_process({"sh", {"-c", script}}, timeout);
}
}  // namespace

TEST(PlatformProcess, CapturesBothStreamsAndTheExitCode) {
    auto r = sh("printf out; printf err >&2; exit 3");
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    EXPECT_EQ(r.output.out, "out");
    EXPECT_EQ(r.output.err, "err");
    EXPECT_EQ(r.output.exit_code, 3);
}

TEST(PlatformProcess, PassesEachArgumentUnchanged) {
    auto r = pf::run_process({"sh", {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "x", "a b", "$HOME", ";"}}, 10s);
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    EXPECT_EQ(r.output.out, "[a b][$HOME][;]");
}

TEST(PlatformProcess, DrainsOutputLargerThanAPipeBufferWhileWaiting) {
    auto start = std::chrono::steady_clock::now();
    auto r = sh("head -c 3000000 /dev/zero; head -c 200000 /dev/zero >&2", 60s);
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    EXPECT_EQ(r.output.out.size(), 3000000u);
    EXPECT_EQ(r.output.err.size(), 200000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(PlatformProcess, KillsAChildThatOutlivesItsDeadline) {
    pf::ScopedClock fast(std::make_shared<pf::ScaledClock>(0.05));
    auto start = std::chrono::steady_clock::now();
    auto r = sh("sleep 30", 4s);  // 0.2 s of real time
    EXPECT_EQ(r.status, pf::RunStatus::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PlatformProcess, AChildInheritsOnlyItsStandardStreams) {
    // Descriptors opened without close-on-exec, as Asio opens its sockets.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int high = ::fcntl(fds[1], F_DUPFD, 200);
    ASSERT_GE(high, 200);
    auto r = pf::run_process({"sh", {"-c", "exec ls -1 /proc/self/fd"}}, 10s);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(high);
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    // 0, 1 and 2, and the one that ls opens to read the folder.
    EXPECT_EQ(r.output.out, "0\n1\n2\n3\n");
}

TEST(PlatformProcess, TellsNoSuchProgramFromOneThatCannotBeStarted) {
    // Only nothing at all at the name is no such program; whatever lies there and cannot run
    // (a script without its interpreter fails with ENOENT as well) is a failed start.
    namespace fs = std::filesystem;
    qv::peers::TempDir dir;
    const fs::path folder = dir.path() / "folder", plain = dir.path() / "plain", script = dir.path() / "script",
                   dangling = dir.path() / "dangling";
    fs::create_directory(folder);
    std::ofstream(plain) << "echo hi\n";
    std::ofstream(script) << "#!/qv/no/such/interpreter\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_symlink(dir.path() / "nowhere", dangling);
    struct Case {
        std::string program;
        pf::RunStatus status;
    } cases[] = {
        {"qv-no-such-program-anywhere", pf::RunStatus::NoSuchProgram},
        {(dir.path() / "missing").string(), pf::RunStatus::NoSuchProgram},
        {(dir.path() / "no-folder" / "missing").string(), pf::RunStatus::NoSuchProgram},
        {folder.string(), pf::RunStatus::StartFailed},
        {plain.string(), pf::RunStatus::StartFailed},  // not executable
        {script.string(), pf::RunStatus::StartFailed},
        {dangling.string(), pf::RunStatus::StartFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto r = pf::run_process({c.program, {}}, 2s);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(pf::ChildProcess::start({c.program, {}}).has_value());
        EXPECT_FALSE(pf::start_detached({c.program, {}}));
    }
}

TEST(PlatformProcess, KeepsTheBeginningOfEachStreamUpToTheBound) {
    // The rest is read and dropped: the child runs to its end and its exit code is read.
    const std::size_t bound = pf::kKeptOutputBytes;
    struct Case {
        std::size_t out, err;  // bytes printed, each at least 1
    } cases[] = {{bound, 10}, {bound + 1, 1}, {1, 3 * bound}, {3 * bound, 3 * bound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.out) + " and " + std::to_string(c.err) + " bytes");
        auto r = sh("printf o; head -c " + std::to_string(c.out - 1) + " /dev/zero; printf e >&2; head -c " +
                        std::to_string(c.err - 1) + " /dev/zero >&2; exit 5",
                    60s);
        ASSERT_EQ(r.status, pf::RunStatus::Finished);
        EXPECT_EQ(r.output.exit_code, 5);
        EXPECT_EQ(r.output.out.size(), std::min(c.out, bound));
        EXPECT_EQ(r.output.err.size(), std::min(c.err, bound));
        EXPECT_EQ(r.output.out.front(), 'o');
        EXPECT_EQ(r.output.err.front(), 'e');
        EXPECT_EQ(r.output.out_cut, c.out > bound);
        EXPECT_EQ(r.output.err_cut, c.err > bound);
        EXPECT_FALSE(r.output.out_open || r.output.err_open);  // cut at the bound, but ended
    }
}

TEST(PlatformProcess, ReadsEachStreamToItsEndOrMarksItCutAtTheDeadline) {
    // The stand-in exits at once; a helper it started shares its streams. The deadline passes only
    // while the helper holds them open without end (until the run stops reading).
    qv::peers::FakeWslEnv wsl;
    struct Case {
        const char* what;
        nlohmann::json after_exit;
        pf::Duration deadline;
        std::string out, err;
        bool open;
    } cases[] = {
        {"the helper writes after the exit", {{"stdout", "-tail"}, {"stderr", "late"}, {"delay_ms", 200}}, 60s,
         "head-tail", "late", false},
        {"the helper holds the streams past the deadline", {{"stdout", "never"}, {"delay_ms", 3600000}}, 2s, "head", "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json response = {{"stdout", "head"}, {"exit", 3}, {"after_exit", c.after_exit}};
        nlohmann::json rule = {{"args", {"run"}}, {"responses", {response}}};
        wsl.set_script(nlohmann::json{{"rules", {rule}}}.dump());
        auto r = pf::run_process({"wsl.exe", {"run"}}, c.deadline);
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

TEST(PlatformProcess, ANulInsideAnArgumentIsRefusedBeforeTheStart) {
    // The argument vector ends each argument at its first NUL: the rest would be dropped unseen.
    qv::peers::TempDir dir;
    const std::string marker = (dir.path() / "ran").string();
    struct Case {
        pf::ProcessSpec spec;
        const char* error;
    } cases[] = {
        {{"sh", {"-c", "touch \"$0\"", marker + std::string("\0-rest", 6)}}, "argument 3 holds a NUL character"},
        {{std::string("sh\0", 3), {"-c", "touch \"$0\"", marker}}, "the program name holds a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(pf::argument_fault(c.spec), c.error);
        auto r = pf::run_process(c.spec, 10s);
        EXPECT_EQ(r.status, pf::RunStatus::StartFailed);
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(pf::ChildProcess::start(c.spec).has_value());
        EXPECT_FALSE(pf::start_detached(c.spec));
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
    EXPECT_EQ(pf::argument_fault({"sh", {"-c", "true", ""}}), std::nullopt);
}

TEST(PlatformProcess, ExitStatusIsReadAsSigned32Bit) {
    EXPECT_EQ(pf::exit_code_from_status(0xFFFFFFFFu), -1);
    EXPECT_EQ(pf::exit_code_from_status(0x80000000u), INT32_MIN);
    EXPECT_EQ(pf::exit_code_from_status(1u), 1);
}

TEST(PlatformProcess, NoChildInheritsAnotherRunsPipes) {
    // Pipes this process already held (from whoever started it) may be inherited legitimately.
    std::set<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("pipe:", 0) == 0) before.insert(target);
    }
    // While one run holds its pipes open, a second child must not see them.
    std::thread busy([] { sh("sleep 1"); });
    std::this_thread::sleep_for(200ms);
    auto r = sh("for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && readlink \"$f\"; done; true");
    busy.join();
    ASSERT_EQ(r.status, pf::RunStatus::Finished);
    std::istringstream lines(r.output.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("pipe:", 0) == 0) {
            EXPECT_TRUE(before.count(line)) << "inherited " << line;
        }
    }
}

TEST(PlatformProcess, ChildProcessWaitsWithoutADeadline) {
    auto child = pf::ChildProcess::start({"sh", {"-c", "exit 7"}});
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->wait(), 7);
    child->kill();  // already waited for: nothing to end
}

TEST(PlatformProcess, AChildCanBeKilledWhileAnotherThreadWaits) {
    auto child = pf::ChildProcess::start({"sleep", {"600"}});
    ASSERT_TRUE(child.has_value());
    std::optional<std::int32_t> code;
    std::thread waiter([&] { code = child->wait(); });
    child->kill();
    waiter.join();
    EXPECT_EQ(code, 128 + SIGKILL);
}

TEST(PlatformProcess, StartDetachedDoesNotWait) {
    // The child ends only once the test opens its gate (or, should the start wait for it after all,
    // after a minute of waiting, so that the test fails rather than hangs).
    qv::peers::TempDir dir;
    const auto gate = dir.path() / "gate", marker = dir.path() / "done";
    ASSERT_TRUE(pf::start_detached({"sh",
                                    {"-c", "i=0; while [ ! -e \"$0\" ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; touch \"$1\"",
                                     gate.string(), marker.string()}}));
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::ofstream(gate).put('x');
    for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
}
