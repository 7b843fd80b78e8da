// Load drill: 1,000 commands at once through the dispatcher and the shared blocking pool, with the
// product's own bodies against the fake workspace bridge, the fake policy service and the scripted
// wsl.exe. Every command is answered exactly once and successfully, every job it starts ends, the
// pool stays within its cap and gives its threads back once idle (its idle timer is driven through
// the program's clock). Prints answered/lost, peak threads and latency percentiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/jobs/job_table.hpp"
#include "adapter/runtime/bridge.hpp"
#include "commands/async_runtime.hpp"
#include "commands/dispatcher.hpp"
#include "commands/headless.hpp"
#include "fake_bridge.hpp"
#include "fake_policy.hpp"
#include "fake_wsl_env.hpp"
#include "platform/system/clock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::commands::HeadlessApp;
using qv::commands::HeadlessResponder;
using qv::commands::Invocation;
using qv::peers::ScopedEnv;
using SteadyClock = std::chrono::steady_clock;

// A sanitizer build runs the program and its peers many times slower; its time-outs stretch to match.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowBuild = 10;
#else
constexpr double kSlowBuild = 1;
#endif

constexpr int kCommands = 1000;
constexpr int kSilos = 50;
constexpr const char* kToken = "drill-operator-token";
const char* const kKinds[] = {"list_silos", "start_silo", "approve_request", "runtime_facts"};

std::string request_id(int i) { return "req-" + std::to_string(i); }
std::string silo_id(int i) { return "silo-" + std::to_string(i % kSilos); }

std::string pending_json(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i) out += ',';
        out += R"({"request_id":")" + request_id(i) + R"(","request":{"workspace_id":")" + silo_id(i) +
               R"(","destination":"example.org","port":443,"protocol":"tcp"},"status":"pending",)"
               R"("created_at":"2026-01-01T00:00:00Z","expires_at":null})";
    }
    return out + "]";
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::size_t process_threads() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory();
    return n;
}

struct Call {
    std::string kind;
    std::shared_ptr<HeadlessResponder> responder;
    SteadyClock::time_point sent;
    std::atomic<std::int64_t> settled_ns{0};
};

TEST(LoadDrill, AThousandConcurrentCommandsAreEachAnsweredOnce) {
    qv::peers::TempDir dir;
    qv::peers::FakeWslEnv wsl;
    wsl.set_script(R"({"rules": [{"args": ["--list", "--verbose"], "responses": [{"stdout": )"
                   R"("  NAME STATE VERSION\n* quarnvale-ubuntu Running 2\n", "stdout_encoding": "utf16le", "exit": 0}]}]})");
    qv::peers::FakeBridge bridge;
    qv::peers::FakePolicy policy;
    policy.set_expected_operator_token(kToken);
    policy.set_pending_json(pending_json(kCommands / 4));

    const fs::path state_root = dir.path() / "programdata" / "quarnvale";
    fs::create_directories(state_root);
    std::ofstream(state_root / "setup.json")
        << R"({"bundleVersion":"1.0.0","distro":"quarnvale-ubuntu","repoCommit":"abc","provisionedAt":"2026-01-01"})";
    std::ofstream(dir.path() / "operator-token") << kToken;
    ScopedEnv env[] = {
        {"APPDATA", (dir.path() / "appdata").string()},
        {"PROGRAMDATA", (dir.path() / "programdata").string()},
        {"QUARNVALE_OPERATOR_TOKEN_FILE", (dir.path() / "operator-token").string()},
        {"QUARNVALE_REMOTE_RUNTIMES_FILE", (dir.path() / "remote-runtimes.json").string()},
        {"QUARNVALE_WORKSPACE_ADDRESS", bridge.address()},
        {"QUARNVALE_POLICY_ADDRESS", policy.address()},
        {"QUARNVALE_WSL_DISTRO", std::nullopt},
    };
    qv::runtime::WorkspaceBridgeClient client(bridge.address());
    for (int i = 0; i < kSilos; ++i)
        ASSERT_TRUE(qv::runtime::bridge_create_workspace(client, {silo_id(i), "deny", "pi", {}, {}}));

    // The program's own handler on the process-wide run time, called from one thread as the
    // window's event loop would.
    std::optional<qv::platform::ScopedClock> stretched;
    if (kSlowBuild > 1) stretched.emplace(std::make_shared<qv::platform::ScaledClock>(kSlowBuild));
    auto handler = qv::commands::make_invoke_dispatcher();
    auto app = std::make_shared<HeadlessApp>();
    std::vector<std::unique_ptr<Call>> calls;
    calls.reserve(kCommands);
    const auto started = SteadyClock::now();
    for (int i = 0; i < kCommands; ++i) {
        auto call = std::make_unique<Call>();
        call->kind = kKinds[i % 4];
        Call* c = call.get();
        call->responder = std::make_shared<HeadlessResponder>([c](const qv::commands::Settlement&) {
            c->settled_ns = (SteadyClock::now() - c->sent).count();
        });
        std::string args = "{}";
        if (call->kind == "start_silo") args = R"({"id":")" + silo_id(i / 4) + R"("})";
        if (call->kind == "approve_request")
            args = R"({"requestId":")" + request_id(i / 4) + R"(","durationSeconds":)" + (i % 8 == 2 ? "0" : "60") + "}";
        call->sent = SteadyClock::now();
        handler(Invocation{call->kind, args, call->responder, app});
        calls.push_back(std::move(call));
    }

    // Every answer, waiting on each responder in turn (a real-time bound only against a hang).
    int answered = 0, lost = 0;
    std::map<std::string, int> failed;
    std::map<std::string, std::string> first_error;
    std::vector<std::string> job_ids;
    for (const auto& c : calls) {
        auto s = c->responder->wait_for(120s);
        if (!s) {
            ++lost;
            continue;
        }
        ++answered;
        if (!s->ok) {
            ++failed[c->kind];
            first_error.emplace(c->kind, s->text);
            continue;
        }
        if (c->kind == "start_silo") job_ids.push_back(s->text.substr(1, s->text.size() - 2));
        if (c->kind == "runtime_facts" && s->text.find(R"("runtimeConnected":true)") == std::string::npos) {
            ++failed[c->kind];
            first_error.emplace(c->kind, s->text);
        }
    }
    const double all_answered_s = std::chrono::duration<double>(SteadyClock::now() - started).count();

    // Every job reaches an end state; a finished job may already have been dropped from the table.
    auto table = qv::jobs::job_table();
    std::map<std::string, int> job_states;
    const auto jobs_deadline = SteadyClock::now() + 120s;
    for (const auto& id : job_ids) {
        std::optional<qv::jobs::JobRecord> record;
        while ((record = table->record(id)) && qv::jobs::is_active(record->state) && SteadyClock::now() < jobs_deadline)
            std::this_thread::sleep_for(1ms);
        ++job_states[record ? std::string(qv::jobs::job_state_name(record->state)) : "ended and dropped"];
    }

    stretched.reset();

    // Idling: the pool's timer runs on the program's clock, which is moved past the idle time; each
    // round passes any deadline that a thread took before it.
    auto& pool = qv::commands::AsyncRuntime::shared()->pool();
    const std::size_t cap = qv::commands::BlockingPool::Options{}.max_threads;
    const auto idle = qv::commands::BlockingPool::Options{}.idle_timeout;
    const std::size_t peak = pool.peak_threads(), live_before_idle = pool.live_threads();
    {
        auto clock = std::make_shared<qv::platform::VirtualClock>();
        qv::platform::ScopedClock use(clock);
        bool drained = false;
        for (int round = 0; round < 3000 && !drained; ++round) {
            clock->advance(idle + 1s);
            pool.recheck_idle_timers();
            drained = pool.wait_live_at_most(0, 10ms);
        }
    }
    const std::size_t live_after_idle = pool.live_threads();

    // Only now, with every pool thread gone, is a late second answer ruled out.
    int answered_twice = 0;
    std::vector<double> ms;
    std::map<std::string, std::vector<double>> ms_by_kind;
    for (const auto& c : calls) {
        answered_twice += c->responder->answers_offered() > 1;
        if (!c->settled_ns) continue;
        ms.push_back(static_cast<double>(c->settled_ns.load()) / 1e6);
        ms_by_kind[c->kind].push_back(ms.back());
    }

    std::printf("load drill: %d commands (list_silos, start_silo, approve_request, runtime_facts), %d answered, %d lost, "
                "%d answered twice, all answered after %.2f s\n",
                kCommands, answered, lost, answered_twice, all_answered_s);
    for (const auto& [kind, n] : failed)
        std::printf("  %d %s failed, first: %s\n", n, kind.c_str(), first_error[kind].c_str());
    if (kSlowBuild > 1) std::printf("  (sanitizer build: time-outs stretched %.0f times)\n", kSlowBuild);
    std::printf("  latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(ms, 0.50), percentile(ms, 0.99),
                percentile(ms, 1.0));
    for (const auto& [kind, v] : ms_by_kind)
        std::printf("    %-16s p50 %.1f ms, p99 %.1f ms\n", kind.c_str(), percentile(v, 0.50), percentile(v, 0.99));
    std::printf("  jobs: %zu started;", job_ids.size());
    for (const auto& [state, n] : job_states) std::printf(" %d %s", n, state.c_str());
    std::printf("\n  blocking pool: peak %zu threads (cap %zu), %zu live when the load ended, %zu after idling\n", peak,
                cap, live_before_idle, live_after_idle);
    std::printf("  peers: bridge served %d connections, policy %zu requests; process threads at the end %zu\n",
                bridge.connections(), policy.raw_requests().size(), process_threads());

    EXPECT_EQ(answered, kCommands);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(answered_twice, 0);
    EXPECT_TRUE(failed.empty());
    for (const auto& [state, n] : job_states) EXPECT_TRUE(state == "succeeded" || state == "ended and dropped") << state;
    EXPECT_LE(peak, cap);
    EXPECT_EQ(live_after_idle, 0u);
}

}  // namespace
