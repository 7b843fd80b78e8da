/*
 * Brings the local runtime back after a bridge call has failed. recover_runtime decides whether a
 * recovery is due, queues a job and waits on the calling thread, while the job's own facade runs
 * ensure_runtime. The two meet only through the bridge's answer; the caller does not read the
 * job's result. RUNTIME_START_IN_PROGRESS keeps starts apart, and LAST_RECOVERY_ATTEMPT spaces the
 * automatic recoveries.
 */
#include "adapter/win/recovery.hpp"

#include "adapter/jobs/job_table.hpp"
#include "adapter/runtime/wsl.hpp"
#include "adapter/win/facade.hpp"
#include "platform/system/clock.hpp"

namespace qv::win {

std::atomic<bool> RUNTIME_START_IN_PROGRESS{false};
std::atomic<std::uint64_t> LAST_RECOVERY_ATTEMPT{0};
std::atomic<std::uint64_t> LAST_TOKEN_SYNC_CHECK{0};

std::uint64_t unix_now_seconds() { return platform::unix_seconds(); }

bool wait_for_bridge(const runtime::WorkspaceBridgeClient& bridge, int sleeps, std::chrono::seconds pause) {
    if (runtime::bridge_reachable(bridge)) return true;
    for (int i = 0; i < sleeps; ++i) {
        platform::sleep_for(pause);
        if (runtime::bridge_reachable(bridge)) return true;
    }
    return false;
}

RecoveryOutcome recover_runtime(const runtime::WorkspaceBridgeClient& bridge) {
    if (runtime::bridge_reachable(bridge)) return RecoveryOutcome::KeepFirst;
    if (RUNTIME_START_IN_PROGRESS.load()) return RecoveryOutcome::KeepFirst;
    const std::uint64_t now = unix_now_seconds();
    const std::uint64_t last = LAST_RECOVERY_ATTEMPT.load();
    // A clock set back counts as zero seconds elapsed, which keeps the unsigned difference from
    // wrapping. With last = 1000, a call at 1059 is still held off and one at 1060 goes on.
    if (last != 0 && (now > last ? now - last : 0) <= kRecoveryWindowSeconds) return RecoveryOutcome::KeepFirst;
    LAST_RECOVERY_ATTEMPT.exchange(now);

    // The job gets a facade of its own from the settings of this moment; its id or error text
    // does not matter here, the caller waits for the bridge either way.
    (void)jobs::spawn_job(jobs::job_table(), std::string(kRuntimeStartKey), jobs::JobKind::RuntimeStart, std::nullopt,
                          true, [facade = LocalFacade::create()](jobs::JobContext& ctx) {
                              return run_runtime_start_job(ctx, facade);
                          });
    if (wait_for_bridge(bridge, kBridgeWaitSleeps, kBridgeWaitPause)) return RecoveryOutcome::Repeat;
    return RecoveryOutcome::StillDown;
}

jobs::JobResult run_runtime_start_job(jobs::JobContext& ctx, const LocalFacade& facade) {
    ctx.table->set_stage(ctx.job_id, std::string(kRecoveryStage));
    auto started = facade.ensure_runtime();
    if (!started) return jobs::JobResult::failure(service_error_text(started.error()));
    return jobs::JobResult::success(std::string(kRuntimeRecoveredSummary));
}

ServiceStatus LocalFacade::ensure_runtime() const {
    bool expected = false;
    // Only the caller that flips the flag from false to true starts the distro. Others probe up to
    // three times, one second apart, and succeed if the bridge answers.
    if (!RUNTIME_START_IN_PROGRESS.compare_exchange_strong(expected, true)) {
        if (wait_for_bridge(bridge_, kBusyStartSleeps, kBusyStartPause)) return {};
        return unexpected(ServiceError::service_unavailable(std::string(kStartInProgressText)));
    }
    // Declared after the claim, so a refused caller can't clear the winner's flag; the destructor
    // resets it on every return below.
    struct Release {
        ~Release() { RUNTIME_START_IN_PROGRESS.store(false); }
    } release;

    auto table = jobs::job_table();
    auto stage = [&table](std::string_view text) {
        // With no active runtime-start job in the table, the stage text is dropped.
        if (auto id = table->active_job_id(kRuntimeStartKey)) table->set_stage(*id, std::string(text));
    };
    stage(kStartingDistroStage);
    if (auto started = runtime::start_wsl_distro(); !started) return started;
    runtime::start_wsl_keepalive();
    stage(kWaitingBridgeStage);
    if (wait_for_bridge(bridge_, kBridgeWaitSleeps, kBridgeWaitPause)) return {};
    return unexpected(ServiceError::service_unavailable(std::string(kBridgeDidNotComeUpText)));
}

}  // namespace qv::win
