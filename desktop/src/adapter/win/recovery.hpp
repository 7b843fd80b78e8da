// Automatic runtime recovery around a workspace bridge call, and the process-wide values that
// keep runtime starts apart.
//
//   auto silo = with_runtime_recovery<ServiceResult<Silo>>(bridge, [&] {
//       return runtime::bridge_start_workspace(bridge, id);   // may be made a second time
//   });
//
// Only a ServiceUnavailable failure with the bridge really down, no start in progress and no
// recovery in the last 59 s queues the "runtime-start" job, waits for the bridge (1 + 44 probes
// 2 s apart, through the platform clock) and repeats the call once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "adapter/records/service_error.hpp"
#include "adapter/runtime/bridge.hpp"

namespace qv::win {

// Held by the one LocalFacade::ensure_runtime call that is starting the distro.
extern std::atomic<bool> RUNTIME_START_IN_PROGRESS;
// Unix seconds when the latest automatic recovery began; 0: never.
extern std::atomic<std::uint64_t> LAST_RECOVERY_ATTEMPT;
// Unix seconds of the latest attempt to read the operator token from the distro; 0: never.
extern std::atomic<std::uint64_t> LAST_TOKEN_SYNC_CHECK;

inline constexpr std::string_view kRuntimeStartKey = "runtime-start";
inline constexpr std::string_view kRecoveringText = "the WSL2 runtime is recovering \u2014 try again in a moment";
inline constexpr std::string_view kStartInProgressText = "a WSL2 runtime start is already in progress";
inline constexpr std::string_view kBridgeDidNotComeUpText =
    "the workspace bridge did not come up after the WSL start (is the in-distro bridge service enabled?)";
inline constexpr std::string_view kRecoveryStage = "recovering the WSL2 runtime (automatic)";
inline constexpr std::string_view kStartingDistroStage = "starting the WSL distro";
inline constexpr std::string_view kWaitingBridgeStage = "waiting for the in-distro bridge";
inline constexpr std::string_view kRuntimeRecoveredSummary = "runtime recovered";

inline constexpr std::uint64_t kRecoveryWindowSeconds = 59;
inline constexpr int kBridgeWaitSleeps = 44;
inline constexpr std::chrono::seconds kBridgeWaitPause{2};
inline constexpr int kBusyStartSleeps = 2;
inline constexpr std::chrono::seconds kBusyStartPause{1};

// Unix time in whole seconds from the platform clock's calendar time (platform::unix_seconds);
// 0 before the epoch.
std::uint64_t unix_now_seconds();

// Probes once, then up to `sleeps` more times `pause` apart; true at the first answer.
bool wait_for_bridge(const runtime::WorkspaceBridgeClient& bridge, int sleeps, std::chrono::seconds pause);

enum class RecoveryOutcome {
    KeepFirst,  // no recovery is due: the first failure stands
    Repeat,     // the bridge is back: make the call again
    StillDown,  // a recovery was queued but the bridge did not answer
};

// Steps after a ServiceUnavailable failure: checks, queuing the runtime-start job, waiting.
RecoveryOutcome recover_runtime(const runtime::WorkspaceBridgeClient& bridge);

template <class R, class Call>
R with_runtime_recovery(const runtime::WorkspaceBridgeClient& bridge, Call&& call) {
    R first = call();
    if (first || first.error().kind() != ServiceErrorKind::ServiceUnavailable) return first;
    switch (recover_runtime(bridge)) {
        case RecoveryOutcome::KeepFirst: return first;
        case RecoveryOutcome::StillDown:
            return unexpected(ServiceError::service_unavailable(std::string(kRecoveringText)));
        case RecoveryOutcome::Repeat: break;
    }
    return call();
}

}  // namespace qv::win
