// Round trip of list_silos through the dispatcher and the blocking pool against the in-process fake
// bridge holding 100 silos, beside the same bridge call made directly. Prints p50/p99 of each and the
// dispatcher's added p50 (goal: at most 0.5 ms).
#include "adapter/records/silo.hpp"
#include "adapter/runtime/bridge.hpp"
#include "commands/dispatcher.hpp"
#include "commands/headless.hpp"
#include "fake_bridge.hpp"
#include "fake_policy.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv::commands;

// Everything answers through the default body; only list_silos is measured.
class BenchBodies : public CommandBodies {
public:
    explicit BenchBodies(std::string address) : bridge_(std::move(address)) {}
    // Makes the same bridge call and the same JSON conversion as the direct timing in main, so
    // that what differs between the two figures is the path through the dispatcher.
    Answer list_silos() override {
        auto silos = qv::runtime::bridge_list_workspaces(bridge_);
        if (!silos) return Answer::error(qv::service_error_text(silos.error()));
        return Answer::json(qv::to_json(*silos));
    }
// Stamps out overrides for the commands without parameters, each answering null; QV_ONE does the
// same for those taking one string. Both are undefined again once used.
#define QV_NONE(name) \
    Answer name() override { return Answer::null(); }
    QV_NONE(diagnostics) QV_NONE(list_images) QV_NONE(list_network_requests) QV_NONE(list_network_audit)
    QV_NONE(ensure_runtime) QV_NONE(runtime_facts) QV_NONE(setup_status) QV_NONE(setup_uninstall)
    QV_NONE(setup_fetch_token) QV_NONE(refetch_operator_token) QV_NONE(reveal_operator_token)
    QV_NONE(silo_images_status) QV_NONE(red_team_status) QV_NONE(red_team_run) QV_NONE(list_runtimes)
#undef QV_NONE
#define QV_ONE(name) \
    Answer name(std::string) override { return Answer::null(); }
    QV_ONE(start_silo) QV_ONE(stop_silo) QV_ONE(restart_silo) QV_ONE(recover_silo) QV_ONE(destroy_silo)
    QV_ONE(deny_request) QV_ONE(clear_silo_requests) QV_ONE(open_viewer) QV_ONE(open_terminal)
    QV_ONE(terminal_ws_url) QV_ONE(save_operator_token) QV_ONE(remove_remote_runtime)
    QV_ONE(set_active_runtime) QV_ONE(pair_test)
#undef QV_ONE
    Answer create_silo(CreateSiloArgs) override { return Answer::null(); }
    Answer decide_request(std::string, Approval) override { return Answer::null(); }
    Answer replace_silo_secret(std::string, std::string, std::string) override { return Answer::null(); }
    Answer clear_silo_secret(std::string, std::string) override { return Answer::null(); }
    Answer silo_images_download(std::shared_ptr<AppHandle>, std::vector<std::string>) override { return Answer::null(); }
    Answer silo_images_download_latest(std::shared_ptr<AppHandle>) override { return Answer::null(); }
    Answer add_remote_runtime(std::string, std::string, std::string) override { return Answer::null(); }

private:
    // A client of its own, separate from the one main uses for the direct calls, though both are
    // given the same bridge address.
    qv::runtime::WorkspaceBridgeClient bridge_;
};

// Held in milliseconds, while the samples they come from are in microseconds.
struct Figures {
    double p50_ms, p99_ms;
};

// Takes the samples by value, so sorting leaves the caller's order alone. A percentile is the
// sorted sample at index q * size, rounded down and capped at the last one: 10000 samples give
// indices 5000 and 9900, four give 2 and 3. There must be at least one sample, since the cap is
// size - 1 on an unsigned value.
Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))] / 1000.0; };
    return {at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    qv::peers::FakeBridge bridge;
    qv::runtime::WorkspaceBridgeClient client(bridge.address());
    // Fills the bridge before any timing starts; the measuring loop relies on finding exactly
    // these 100.
    for (int i = 0; i < 100; ++i) {
        auto made = qv::runtime::bridge_create_workspace(
            client, qv::runtime::CreateWorkspaceRequest{"silo-" + std::to_string(i), "deny", "pi", {}, {}});
        if (!made) {
            std::fprintf(stderr, "could not create silo %d: %s\n", i, qv::service_error_text(made.error()).c_str());
            return 1;
        }
    }

    // Shared by both dispatchers below, so the bench body and the product body run on the same
    // runtime with the same options.
    auto runtime = std::make_shared<AsyncRuntime>(AsyncRuntime::Options{4, {}});
    auto handler = make_invoke_dispatcher(std::make_shared<BenchBodies>(bridge.address()), runtime);
    auto app = std::make_shared<HeadlessApp>();

    // The product's own body as well: active-runtime resolution, the orphan clean-up against the
    // fake policy service, then the listing.
    qv::peers::FakePolicy policy;
    // Has to equal the text written to the operator-token file below.
    policy.set_expected_operator_token("bench-token");
    // The process id in the name keeps runs going on at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qv-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the token is on file before the
    // host bodies are made.
    std::ofstream(dir / "operator-token") << "bench-token";
    ::setenv("QUARNVALE_WORKSPACE_ADDRESS", bridge.address().c_str(), 1);
    ::setenv("QUARNVALE_POLICY_ADDRESS", policy.address().c_str(), 1);
    ::setenv("QUARNVALE_OPERATOR_TOKEN_FILE", (dir / "operator-token").c_str(), 1);
    ::setenv("QUARNVALE_REMOTE_RUNTIMES_FILE", (dir / "remote-runtimes.json").c_str(), 1);
    // Made after the environment is set, so that the addresses and file paths are in place however
    // early the bodies read them.
    auto host_handler = make_invoke_dispatcher(make_host_bodies(), runtime);

    // One sample per iteration for each of the three paths, in microseconds.
    std::vector<double> direct, dispatched, host;
    direct.reserve(calls);
    dispatched.reserve(calls);
    host.reserve(calls);
    std::size_t bytes = 0;
    for (int i = 0; i < calls; ++i) {
        // Interleaved so both see the same machine state.
        auto t0 = Clock::now();
        auto silos = qv::runtime::bridge_list_workspaces(client);
        // Converting to JSON falls inside the timed span because the dispatched body does it too;
        // without it the dispatcher would be charged for the conversion.
        std::string json = silos ? qv::to_json(*silos) : std::string();
        auto t1 = Clock::now();
        // Checked after t1, so the check costs the sample nothing. A failed or short listing ends
        // the run rather than skewing the figures.
        if (!silos || silos->size() != 100) return 1;
        direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

        // A fresh responder for each call, created before t2 so that its allocation is not
        // counted.
        auto responder = std::make_shared<HeadlessResponder>();
        auto t2 = Clock::now();
        handler(Invocation{"list_silos", "{}", responder, app});
        // The answer comes back through the responder, so the sample runs from the invocation
        // until this thread has the result. An empty result after 30 seconds counts as a failure.
        auto s = responder->wait_for(std::chrono::seconds(30));
        auto t3 = Clock::now();
        if (!s || !s->ok) return 1;
        bytes = s->text.size();
        dispatched.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());

        auto host_responder = std::make_shared<HeadlessResponder>();
        auto t4 = Clock::now();
        host_handler(Invocation{"list_silos", "{}", host_responder, app});
        auto h = host_responder->wait_for(std::chrono::seconds(30));
        auto t5 = Clock::now();
        if (!h || !h->ok) {
            // An empty h means no answer came in time; otherwise the answer's own text says what
            // failed.
            std::fprintf(stderr, "host body failed: %s\n", h ? h->text.c_str() : "no answer");
            return 1;
        }
        host.push_back(std::chrono::duration<double, std::micro>(t5 - t4).count());
    }
    // Only after the last host call, since the environment still points at files in this
    // directory.
    std::filesystem::remove_all(dir);
    const Figures d = figures(direct), v = figures(dispatched), p = figures(host);
    std::printf("list_silos, 100 silos (%zu bytes), %d calls each\n", bytes, calls);
    std::printf("  direct bridge call   p50 %.3f ms  p99 %.3f ms\n", d.p50_ms, d.p99_ms);
    std::printf("  through dispatcher   p50 %.3f ms  p99 %.3f ms\n", v.p50_ms, v.p99_ms);
    // The difference of the two medians, not the median of per-call differences: 1.200 ms
    // dispatched and 1.050 ms direct print 0.150. Noise can make it negative.
    std::printf("  dispatcher adds      p50 %.3f ms  (goal <= 0.500 ms)\n", v.p50_ms - d.p50_ms);
    std::printf("  product body         p50 %.3f ms  p99 %.3f ms  (resolution, orphan clean-up, listing)\n", p.p50_ms,
                p.p99_ms);
    return 0;
}
