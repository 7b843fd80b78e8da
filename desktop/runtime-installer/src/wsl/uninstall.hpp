#pragma once
// What the desktop does to the installed local runtime: read the operator token that
// provisioning left inside the distro, purge stale state when the setup record is gone, and
// uninstall (unregister the distro, remove its files). Always the distro "quarnvale-ubuntu".
//
// All pauses and deadlines go through the process-wide clock; tests install a VirtualClock
// or a ScaledClock (platform/system/clock.hpp) instead of waiting for real.
#include <chrono>
#include <string>

#include "adapter/records/service_error.hpp"
#include "wsl/errors.hpp"

namespace qv::installer {

inline constexpr std::chrono::seconds kTokenReadTimeout{120};
inline constexpr std::chrono::seconds kTerminateTimeout{30};
inline constexpr std::chrono::seconds kUnregisterTimeout{1800};
inline constexpr std::chrono::seconds kShutdownTimeout{30};
inline constexpr std::chrono::seconds kListingTimeout{30};
inline constexpr std::chrono::seconds kPurgeListingTimeout{2};
inline constexpr std::chrono::seconds kAfterShutdownPause{10};
inline constexpr int kFolderRemovalTries = 12;
inline constexpr std::chrono::seconds kFolderRemovalPause{30};
inline constexpr int kPurgeTries = 3;
inline constexpr std::chrono::seconds kPurgePause{5};

Expected<std::string, InstallError> read_distro_operator_token();
ServiceResult<std::string> fetch_distro_operator_token();

Expected<std::string, InstallError> uninstall_runtime();
ServiceResult<std::string> run_runtime_uninstall();

// Runs purge_stale_state_once() the first time it is called in the process.
void trigger_stale_state_purge();
void purge_stale_state_once();
void purge_stale_state();

}  // namespace qv::installer
