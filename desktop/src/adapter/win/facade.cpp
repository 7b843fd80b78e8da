/*
 * Gives the desktop one object for all it asks of the local runtime: the bridge client handles
 * silos and images, the policy client handles network rules and pending requests. Most bridge
 * calls are handed as closures to with_runtime_recovery, while policy calls go straight to their
 * client. Operations that need both sides get the steps as callbacks from policy_calls and leave
 * their order to the policy functions. The remaining methods fetch the operator token from the
 * distro, build viewer and terminal addresses from a silo's current status, and report on or
 * uninstall the runtime.
 */
#include "adapter/win/facade.hpp"

#include <cstdlib>
#include <cstdio>

#include "adapter/policy/silo_policy.hpp"
#include "adapter/records/silo_steps.hpp"
#include "adapter/runtime/address.hpp"
#include "adapter/runtime/token_store.hpp"
#include "adapter/runtime/wsl.hpp"
#include "adapter/win/recovery.hpp"
#include "adapter/win/urls.hpp"
#include "wsl/setup.hpp"
#include "wsl/uninstall.hpp"

namespace qv::win {

namespace rt = runtime;

// A configured policy address that the client refuses is replaced by the default without a
// message, so the facade can still be made. The token may be absent at this point; the client is
// marked as requiring one all the same.
LocalFacade LocalFacade::create() {
    rt::WorkspaceBridgeClient bridge(rt::workspace_bridge_address());
    auto client = policy::new_policy_client(rt::policy_address());
    if (!client) {
        client = policy::new_policy_client(std::string(rt::kDefaultPolicyAddress));
        if (!client) {
            // The fixed default always passes the loopback check.
            std::fputs("loopback default address\n", stderr);
            // The function returns a facade by value and has no way to report failure.
            std::abort();
        }
    }
    auto with_token = policy::policy_client_with_token(std::move(*client), rt::read_operator_token(rt::operator_token_path()));
    with_token.require_operator_token = true;
    return LocalFacade(std::move(bridge), std::move(with_token));
}

// The bridge call is passed as a closure, not as a finished result, so that with_runtime_recovery
// decides when it runs. The closures here capture by reference and are valid only during the call.
ServiceResult<std::vector<Silo>> LocalFacade::list_silos() const {
    return with_runtime_recovery<ServiceResult<std::vector<Silo>>>(bridge_,
                                                                    [&] { return rt::bridge_list_workspaces(bridge_); });
}

ServiceResult<std::vector<Image>> LocalFacade::list_images() const {
    return with_runtime_recovery<ServiceResult<std::vector<Image>>>(bridge_,
                                                                     [&] { return rt::bridge_list_images(bridge_); });
}

ServiceResult<Silo> LocalFacade::start_silo(std::string_view id) const {
    return with_runtime_recovery<ServiceResult<Silo>>(bridge_, [&] { return rt::bridge_start_workspace(bridge_, id); });
}

ServiceResult<Silo> LocalFacade::stop_silo(std::string_view id) const {
    return with_runtime_recovery<ServiceResult<Silo>>(bridge_, [&] { return rt::bridge_stop_workspace(bridge_, id); });
}

ServiceResult<Silo> LocalFacade::recover_silo(std::string_view id) const {
    return with_runtime_recovery<ServiceResult<Silo>>(bridge_,
                                                      [&] { return rt::bridge_recover_workspace(bridge_, id); });
}

// Needs no recovery wrapper of its own, because stop_silo and start_silo each bring theirs.
ServiceResult<Silo> LocalFacade::restart_silo(std::string_view id) const {
    return restart_by_stop_and_start(id, [&] { return stop_silo(id); }, [&] { return start_silo(id); });
}

// Calls the bridge directly; create_silo puts the recovery around it. The request is moved away,
// so it is built anew from the untouched spec each time this runs.
ServiceResult<Silo> LocalFacade::create_workspace(const CreateSiloSpec& spec) const {
    rt::CreateWorkspaceRequest request{spec.id(), spec.egress_policy(), spec.image_id(), spec.variables(),
                                       spec.secrets()};
    return rt::bridge_create_workspace(bridge_, std::move(request));
}

// The callbacks hold `this`, so the returned set must not outlive this facade or be kept after the
// facade is moved elsewhere.
policy::SiloPolicyCalls LocalFacade::policy_calls() const {
    policy::SiloPolicyCalls calls;
    calls.set_default = [this](std::string_view id, bool pending) {
        return policy::policy_set_workspace_default(policy_, id, pending);
    };
    calls.set_allowlist = [this](std::string_view id, const std::vector<std::string>& destinations) {
        return policy::policy_set_workspace_allowlist(policy_, id, destinations);
    };
    calls.clear_default = [this](std::string_view id) { return policy::policy_clear_workspace_default(policy_, id); };
    calls.clear_allowlist = [this](std::string_view id) { return policy::policy_clear_workspace_allowlist(policy_, id); };
    calls.list_pending = [this] { return policy::policy_list_pending(policy_); };
    calls.deny = [this](const std::string& request_id) -> ServiceStatus {
        auto decided = policy::policy_decide(policy_, request_id, policy::Deny{});
        // A successful decision carries a value that callers have no use for; only the error is
        // passed on.
        if (!decided) return unexpected(std::move(decided).error());
        return {};
    };
    // The one callback that goes to the bridge, and so the one with recovery around it.
    calls.destroy_workspace = [this](std::string_view id) {
        return with_runtime_recovery<ServiceStatus>(bridge_, [&] { return rt::bridge_destroy_workspace(bridge_, id); });
    };
    return calls;
}

// The silo is created first because the policy step works on the created record. If creation
// fails, its error is returned and no policy call is made.
ServiceResult<Silo> LocalFacade::create_silo(CreateSiloSpec spec, const std::vector<std::string>& destinations) const {
    auto created = with_runtime_recovery<ServiceResult<Silo>>(bridge_, [&] { return create_workspace(spec); });
    if (!created) return created;
    return policy::apply_new_silo_policy(policy_calls(), std::move(*created), destinations);
}

ServiceResult<std::uint64_t> LocalFacade::deny_silo_pendings(std::string_view id) const {
    return policy::deny_pending_requests_of(policy_calls(), id);
}

// Does the same as deny_silo_pendings, but refuses a malformed id before any request reaches the
// policy service.
ServiceResult<std::uint64_t> LocalFacade::clear_silo_requests(std::string_view id) const {
    if (auto ok = check_silo_id(id); !ok) return unexpected(ok.error());
    return deny_silo_pendings(id);
}

// Recovery is already inside the destroy_workspace callback, so wrapping the whole sequence would
// nest it.
ServiceStatus LocalFacade::destroy_silo(std::string_view id) const {
    return policy::destroy_silo_with_policy(policy_calls(), id);
}

ServiceResult<Silo> LocalFacade::replace_silo_secret(std::string_view id, std::string_view name,
                                                     std::string_view value) const {
    return with_runtime_recovery<ServiceResult<Silo>>(
        bridge_, [&] { return rt::bridge_replace_secret(bridge_, id, name, value); });
}

ServiceResult<Silo> LocalFacade::clear_silo_secret(std::string_view id, std::string_view name) const {
    return with_runtime_recovery<ServiceResult<Silo>>(bridge_,
                                                      [&] { return rt::bridge_clear_secret(bridge_, id, name); });
}

// Without a list of silos there is nothing to compare the requests with, so none is denied. Zero
// can therefore mean that the listing failed as well as that nothing was orphaned.
std::uint64_t heal_orphan_pendings(const LocalFacade& facade) {
    auto silos = facade.list_silos();
    if (!silos) return 0;
    return policy::deny_orphan_requests(facade.policy_calls(), *silos);
}

ServiceResult<std::string> LocalFacade::reveal_operator_token() const {
    // A token on file is answered at once, without asking the distro.
    if (auto stored = rt::read_operator_token(rt::operator_token_path())) return *stored;
    auto read = installer::fetch_distro_operator_token();
    if (!read) return unexpected(read.error());
    return rt::choose_operator_token(std::nullopt, read);
}

// Asks the distro even when a token is on file. The file is written only after a successful fetch,
// so a failed one leaves the stored token in place.
ServiceStatus LocalFacade::refetch_operator_token() const {
    auto read = installer::fetch_distro_operator_token();
    if (!read) return unexpected(read.error());
    return rt::save_operator_token_file(rt::operator_token_path(), *read);
}

ServiceResult<std::string> LocalFacade::viewer_url(std::string_view id) const {
    auto silo =
        with_runtime_recovery<ServiceResult<Silo>>(bridge_, [&] { return rt::bridge_workspace_status(bridge_, id); });
    if (!silo) return unexpected(silo.error());
    // Port 0 means that the silo has no viewer. Its status is not looked at, unlike in
    // terminal_url.
    if (silo->viewer_port == 0) return unexpected(ServiceError::no_viewer_port());
    return viewer_url_for_port(silo->viewer_port);
}

ServiceResult<std::string> LocalFacade::terminal_url(std::string_view id) const {
    auto silo =
        with_runtime_recovery<ServiceResult<Silo>>(bridge_, [&] { return rt::bridge_workspace_status(bridge_, id); });
    if (!silo) return unexpected(silo.error());
    // The port is tested before the status: a stopped silo with port 0 gets the missing-port
    // error, and one that still reports a port gets the not-running error.
    if (silo->terminal_port == 0) return unexpected(ServiceError::no_terminal_port());
    if (silo->status != "running") return unexpected(ServiceError::silo_not_running(silo->id));
    return terminal_url_for_port(silo->terminal_port);
}

ServiceResult<std::string> LocalFacade::terminal_ws_url(std::string_view id) const {
    auto silo =
        with_runtime_recovery<ServiceResult<Silo>>(bridge_, [&] { return rt::bridge_workspace_status(bridge_, id); });
    if (!silo) {
        const auto& e = silo.error();
        // The bridge's rejection is recognised by its exact text. Should that wording change, the
        // error would pass through unchanged instead of naming the silo.
        if (e.kind() == ServiceErrorKind::ServiceRejected && e.text() == "workspace not found")
            return unexpected(ServiceError::silo_not_found(std::string(id)));
        return unexpected(e);
    }
    auto url = silo_terminal_ws_url(*silo);
    if (!url) return url;
    // The finished address is checked once more before it is handed out, whatever it was built
    // from.
    if (auto ok = check_terminal_ws_url(*url); !ok) return unexpected(ok.error());
    return url;
}

// More than a query: it may fetch and store a missing operator token, and it triggers a purge of
// stale state when the runtime is not installed.
RuntimeFacts LocalFacade::runtime_facts() const {
    const rt::WslDistroState distro = rt::wsl_distro_state();
    if (distro.state == rt::WslState::Running && !rt::operator_token_configured()) {
        const std::uint64_t now = unix_now_seconds();
        const std::uint64_t last = LAST_TOKEN_SYNC_CHECK.load();
        // At most one attempt per 15 seconds, with 0 meaning none yet: after a check at 100, a
        // call at 110 skips and one at 115 tries again. If the clock was set back, the difference
        // counts as 0 instead of wrapping round to a huge number.
        if (last == 0 || (now > last ? now - last : 0) >= 15) {
            // Stored before the fetch, so a failed attempt also starts the wait and frequent
            // status calls do not each ask the distro.
            LAST_TOKEN_SYNC_CHECK.store(now);
            if (auto token = installer::fetch_distro_operator_token()) (void)rt::seed_operator_token(*token);
        }
    }
    RuntimeFacts facts;
    facts.wsl_present = distro.wsl_present;
    facts.bridge_reachable = rt::bridge_reachable(bridge_);
    facts.policy_reachable = policy::policy_reachable(policy_);
    // Any state other than running or stopped counts as not listed.
    const installer::Listed listed = distro.state == rt::WslState::Running   ? installer::Listed::Running
                                     : distro.state == rt::WslState::Stopped ? installer::Listed::Stopped
                                                                              : installer::Listed::NotListed;
    const installer::InstallState state = installer::install_state(distro.wsl_present, listed);
    if (std::holds_alternative<installer::Installed>(state)) {
        facts.setup_state = "installed";
    } else {
        facts.setup_state = std::holds_alternative<installer::Failed>(state) ? "failed" : "not_installed";
        installer::trigger_stale_state_purge();
    }
    facts.wsl_state = std::string(rt::wsl_state_text(distro.state));
    // Asked again here, so that a token stored earlier in this same call is already reported.
    facts.token_configured = rt::operator_token_configured();
    facts.runtime_connected = facts.bridge_reachable && facts.policy_reachable;
    return facts;
}

ServiceResult<std::string> LocalFacade::uninstall_runtime() const {
    // An unreachable bridge skips the check, so a broken runtime can still be uninstalled. When
    // the bridge answers, a failed listing stops the uninstall, as it leaves unknown whether silos
    // are running.
    if (rt::bridge_reachable(bridge_)) {
        auto silos = list_silos();
        if (!silos) return unexpected(silos.error());
        for (const auto& silo : *silos) {
            if (silo.status == "running") return unexpected(ServiceError::setup(std::string(kSilosStillRunningText)));
        }
    }
    // Otherwise the keepalive would start the distro again after the terminate, and after the
    // unregistration run wsl.exe every few seconds for the rest of the process.
    rt::stop_wsl_keepalive();
    return installer::run_runtime_uninstall();
}

}  // namespace qv::win
