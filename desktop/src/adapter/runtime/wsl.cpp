#include "adapter/runtime/wsl.hpp"

#include <memory>
#include <mutex>

#include "platform/system/clock.hpp"
#include "platform/system/distro_listing.hpp"
#include "platform/system/env.hpp"
#include "platform/system/process.hpp"
#include "platform/system/text.hpp"
#include "platform/system/thread.hpp"

namespace qv::runtime {

namespace pf = qv::platform;

WslRunResult run_wsl(const std::vector<std::string>& args, std::uint64_t timeout_seconds) {
    pf::ProcessSpec spec{pf::system_program(kWslProgram), args};
    auto r = pf::run_process(spec, std::chrono::seconds(timeout_seconds), kWslPollInterval);
    switch (r.status) {
        case pf::RunStatus::Finished:
            return WslOutput{std::move(r.output.out), std::move(r.output.err), r.output.exit_code, r.output.out_cut,
                             r.output.err_cut};
        case pf::RunStatus::TimedOut:
            return WslTimedOut{};
        case pf::RunStatus::WaitFailed:
            return ServiceError::wsl_start_failed("wsl timed out");
        case pf::RunStatus::NoSuchProgram:
            return ServiceError::wsl_unavailable(std::string(kWslNotInstalled));
        case pf::RunStatus::StartFailed:
            break;
    }
    return ServiceError::wsl_unavailable(std::string(kWslNotStarted));
}

std::string decode_wsl_output(std::string_view bytes) { return pf::decode_console_output(bytes); }

ServiceResult<std::string> wsl_distro_name(const std::optional<std::string>& value) {
    std::string name = value ? std::string(pf::trim_unicode(*value)) : std::string();
    if (name.empty()) return std::string(kDefaultDistro);
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    bool ok = name.size() <= 64 && alnum(name[0]);
    for (char c : name) ok = ok && (alnum(c) || c == '-' || c == '.' || c == '_');
    if (!ok) return unexpected(ServiceError::invalid_input(std::string(kDistroNameMessage)));
    return name;
}

ServiceResult<std::string> configured_distro_name() {
    return wsl_distro_name(pf::env_var(std::string(kDistroEnv).c_str()));
}

std::string_view wsl_state_text(WslState state) {
    switch (state) {
        case WslState::Running: return "running";
        case WslState::Stopped: return "stopped";
        case WslState::Stopping: return "stopping";
        case WslState::Unknown: break;
    }
    return "unknown";
}

namespace {
WslState state_word(std::string_view word) {
    std::string w = pf::ascii_lower(word);
    if (w == "running") return WslState::Running;
    if (w == "stopped") return WslState::Stopped;
    return WslState::Unknown;
}
}  // namespace

WslState parse_wsl_listing(std::string_view listing, std::string_view distro) {
    while (!listing.empty()) {
        std::size_t nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const auto tokens = pf::split_unicode_space(line);
        if (const auto at = pf::distro_token(tokens, distro)) {
            if (*at + 1 < tokens.size()) return state_word(tokens[*at + 1]);
            continue;  // a row ending in the name: the state line rule does not apply to it either
        }
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && pf::iequals_ascii(pf::trim_unicode(line.substr(0, colon)), "state"))
            return state_word(pf::trim_unicode(line.substr(colon + 1)));
    }
    return WslState::Unknown;
}

WslDistroState wsl_distro_state() {
    auto name = configured_distro_name();
    if (!name) return {false, WslState::Unknown};
    auto r = run_wsl({"--list", "--verbose"}, kStateQuerySeconds);
    if (std::holds_alternative<WslTimedOut>(r)) return {true, WslState::Stopping};
    if (auto* err = std::get_if<ServiceError>(&r)) {
        if (err->kind() == ServiceErrorKind::WslUnavailable) return {false, WslState::Unknown};
        return {true, WslState::Stopping};
    }
    // A cut listing (out_cut: past the bound, or not ended by the deadline) is parsed as far as it
    // was kept: a row found there is the distro's, and one that lay beyond leaves the state Unknown,
    // which is what it is.
    const auto& out = std::get<WslOutput>(r);
    return {true, parse_wsl_listing(decode_wsl_output(out.out), *name)};
}

ServiceStatus start_wsl_distro() {
    auto name = configured_distro_name();
    if (!name) return unexpected(name.error());
    const std::vector<std::string> args{"-d", *name, "--", "true"};
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (attempt == 2) pf::sleep_for(kStartRetryPause);
        auto r = run_wsl(args, kStartAttemptSeconds);
        if (std::holds_alternative<WslTimedOut>(r))
            return unexpected(ServiceError::wsl_start_failed("wsl start timed out"));
        if (auto* err = std::get_if<ServiceError>(&r)) return unexpected(*err);
        const auto& out = std::get<WslOutput>(r);
        if (out.exit_code == 0) return {};
        std::string err = pf::ascii_upper(decode_wsl_output(out.err));
        if (attempt == 1 && err.find("DISTRO_NOT_FOUND") != std::string::npos) continue;
        return unexpected(
            ServiceError::wsl_start_failed("wsl start failed with exit code " + std::to_string(out.exit_code)));
    }
    return {};  // not reached: attempt 2 always returns
}

std::vector<std::string> keepalive_args(std::string_view distro) {
    return {"-d", std::string(distro), "--", "sleep", "3600"};
}

namespace {

// The keepalive's state: Idle (no thread), Running, or Stopping (the thread ends at its next look).
// Never destroyed: the detached thread may still use it while the process exits.
struct Keepalive {
    enum class State { Idle, Running, Stopping };
    std::mutex mu;
    State state = State::Idle;
    std::shared_ptr<pf::ChildProcess> child;  // the sleep that runs now, if any
};
Keepalive& keepalive() {
    static Keepalive* k = new Keepalive;
    return *k;
}

// True when the thread is to go on; a stopped keepalive becomes Idle here, as its thread ends.
bool keepalive_goes_on() {
    Keepalive& k = keepalive();
    std::lock_guard lock(k.mu);
    if (k.state != Keepalive::State::Stopping) return true;
    k.state = Keepalive::State::Idle;
    return false;
}

// One round; false when the keepalive was stopped meanwhile and its thread is to end now.
bool keepalive_round() {
    auto name = configured_distro_name();
    if (!name) {
        pf::sleep_for(kKeepaliveFailurePause);
        return true;
    }
    pf::ProcessSpec spec{pf::system_program(kWslProgram), keepalive_args(*name), pf::Stdio::Null, pf::Stdio::Null,
                         pf::Stdio::Null};
    auto started = pf::ChildProcess::start(spec);
    if (!started) {
        pf::sleep_for(kKeepaliveFailurePause);
        return true;
    }
    auto child = std::make_shared<pf::ChildProcess>(std::move(*started));
    Keepalive& k = keepalive();
    {
        std::lock_guard lock(k.mu);
        k.child = child;
        if (k.state == Keepalive::State::Stopping) child->kill();  // stopped while it started
    }
    (void)child->wait();
    {
        std::lock_guard lock(k.mu);
        k.child.reset();
    }
    if (!keepalive_goes_on()) return false;
    pf::sleep_for(kKeepaliveRestartPause);
    return true;
}

}  // namespace

bool keepalive_started() {
    Keepalive& k = keepalive();
    std::lock_guard lock(k.mu);
    return k.state != Keepalive::State::Idle;
}

void start_wsl_keepalive() {
    Keepalive& k = keepalive();
    {
        std::lock_guard lock(k.mu);
        if (k.state == Keepalive::State::Running) return;
        const bool thread_alive = k.state == Keepalive::State::Stopping;
        k.state = Keepalive::State::Running;
        if (thread_alive) return;  // the stopping thread simply goes on
    }
    // A thread that cannot be started is not retried: the state stays Running for the process.
    (void)pf::spawn_detached(std::string(kKeepaliveThreadName), [] { wsl_keepalive_loop(); });
}

void stop_wsl_keepalive() {
    Keepalive& k = keepalive();
    std::lock_guard lock(k.mu);
    if (k.state != Keepalive::State::Running) return;
    k.state = Keepalive::State::Stopping;
    if (k.child) k.child->kill();
}

void wsl_keepalive_round() { (void)keepalive_round(); }

void wsl_keepalive_loop() {
    while (keepalive_goes_on() && keepalive_round()) {
    }
}

}  // namespace qv::runtime
