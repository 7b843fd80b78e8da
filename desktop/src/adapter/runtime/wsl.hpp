#pragma once
// wsl.exe: the only direct access to the local runtime's distro. Fixed command lines only;
// the one variable part, the distro name, must pass wsl_distro_name() first.
//
//   auto [present, state] = qv::runtime::wsl_distro_state();   // "--list --verbose", 2 s
//   if (auto ok = qv::runtime::start_wsl_distro(); ok) qv::runtime::start_wsl_keepalive();
//
// Every wait goes through the process-wide clock (platform/system/clock.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapter/records/service_error.hpp"

namespace qv::runtime {

inline constexpr std::string_view kWslProgram = "wsl.exe";
inline constexpr std::string_view kDefaultDistro = "quarnvale-ubuntu";
inline constexpr std::string_view kDistroEnv = "QUARNVALE_WSL_DISTRO";
inline constexpr std::string_view kDistroNameMessage = "WSL distro name must be a short alphanumeric token";
inline constexpr std::string_view kKeepaliveThreadName = "quarnvale-wsl-keepalive";
// The runner's WslUnavailable texts: no wsl.exe at all, and one there that could not be started.
inline constexpr std::string_view kWslNotInstalled = "wsl is not installed on this host";
inline constexpr std::string_view kWslNotStarted = "wsl could not be started on this host";

inline constexpr std::chrono::milliseconds kWslPollInterval{500};
inline constexpr std::uint64_t kStateQuerySeconds = 2;
inline constexpr std::uint64_t kStartAttemptSeconds = 120;
inline constexpr std::chrono::seconds kStartRetryPause{30};
inline constexpr std::chrono::seconds kKeepaliveFailurePause{30};
inline constexpr std::chrono::seconds kKeepaliveRestartPause{5};

struct WslOutput {
    std::string out;
    std::string err;
    std::int32_t exit_code = 0;
    // Only the stream's beginning is here: it went on past what the runner keeps
    // (platform::kKeptOutputBytes), or it had not ended by the deadline.
    bool out_cut = false;
    bool err_cut = false;
};
struct WslTimedOut {};
// Finished, timed out (child killed), or WslUnavailable / WslStartFailed.
using WslRunResult = std::variant<WslOutput, WslTimedOut, ServiceError>;

WslRunResult run_wsl(const std::vector<std::string>& args, std::uint64_t timeout_seconds);

// UTF-16LE when the bytes can only be wsl.exe's own output, in any display language (see
// platform::decode_console_output); UTF-8 with replacement otherwise.
std::string decode_wsl_output(std::string_view bytes);

ServiceResult<std::string> wsl_distro_name(const std::optional<std::string>& value);
// wsl_distro_name() of the current QUARNVALE_WSL_DISTRO.
ServiceResult<std::string> configured_distro_name();

enum class WslState { Running, Stopped, Stopping, Unknown };
std::string_view wsl_state_text(WslState state);

struct WslDistroState {
    bool wsl_present = false;
    WslState state = WslState::Unknown;
    friend bool operator==(const WslDistroState&, const WslDistroState&) = default;
};

// The state of `distro` in a decoded "--list --verbose" listing: its row is the first that names it
// in any ASCII case (platform/system/distro_listing.hpp).
WslState parse_wsl_listing(std::string_view listing, std::string_view distro);
WslDistroState wsl_distro_state();

ServiceStatus start_wsl_distro();

std::vector<std::string> keepalive_args(std::string_view distro);
// Starts the keepalive thread unless it runs already.
void start_wsl_keepalive();
// Ends the keepalive's running sleep and its thread, so that the distro is not started again
// (the runtime's uninstall); a later start_wsl_keepalive() starts it anew.
void stop_wsl_keepalive();
// Whether the keepalive's thread runs (also while a stopped one is still ending).
bool keepalive_started();
// One round of the keepalive: start the sleep, wait for it, pause. Exposed for tests.
void wsl_keepalive_round();
// The keepalive thread's body: rounds until the keepalive is stopped.
void wsl_keepalive_loop();

}  // namespace qv::runtime
