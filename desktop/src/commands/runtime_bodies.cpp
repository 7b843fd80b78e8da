// Bodies of the commands that always act on the local runtime, and of diagnostics.
#include "commands/diagnostics.hpp"
#include "commands/active_runtime.hpp"
#include "commands/host_bodies.hpp"

#include "adapter/jobs/job_table.hpp"
#include "adapter/jobs/silo_jobs.hpp"
#include "adapter/policy/policy_client.hpp"
#include "adapter/records/console_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/runtime/address.hpp"
#include "adapter/runtime/bridge.hpp"
#include "adapter/runtime/token_store.hpp"
#include "adapter/runtime/wsl.hpp"
#include "adapter/win/facade.hpp"
#include "adapter/win/facts.hpp"
#include "wsl/setup.hpp"
#include "wsl/uninstall.hpp"

#include <atomic>

namespace qv::commands::host {

namespace {

// A new client is built on each call from the workspace bridge address. The diagnostics probe and
// the red team status both use it, whichever runtime is active.
runtime::WorkspaceBridgeClient local_bridge() { return runtime::WorkspaceBridgeClient(runtime::workspace_bridge_address()); }

}  // namespace

Answer diagnostics_body() {
    // The probes go in as callables, so collect_diagnostics decides when to run them. This body
    // has no error answer: a policy service that can't be reached shows up as a false probe.
    const Diagnostics d = collect_diagnostics(
        [] { return runtime::bridge_reachable(local_bridge()); },
        [] {
            auto client = policy::new_policy_client(runtime::policy_address());
            // An empty client ends the test here as false, before it could be dereferenced.
            return client && policy::policy_reachable(*client);
        });
    return Answer::json(serialize_diagnostics(d));
}

Answer setup_status_body() {
    const auto distro = runtime::wsl_distro_state();
    installer::Listed listed = installer::Listed::NotListed;
    // The default stands for every WSL state other than Running and Stopped, so those states all
    // count as not listed when install_state works out the result.
    if (distro.state == runtime::WslState::Running) listed = installer::Listed::Running;
    if (distro.state == runtime::WslState::Stopped) listed = installer::Listed::Stopped;
    installer::SetupStatus status{installer::install_state(distro.wsl_present, listed), distro.wsl_present};
    return Answer::json(installer::setup_status_json(status));
}

Answer setup_fetch_token_body() {
    auto token = installer::fetch_distro_operator_token();
    if (!token) return error_of(token.error());
    return Answer::string(*token);
}

Answer save_operator_token_body(std::string token) {
    // This is the path reveal_operator_token_body reads first, so a token saved here is what that
    // body answers with next.
    auto saved = runtime::save_operator_token_file(runtime::operator_token_path(), token);
    if (!saved) return error_of(saved.error());
    return Answer::null();
}

Answer read_red_team_status() {
    auto status = runtime::bridge_red_team_status(local_bridge());
    if (!status) return error_of(status.error());
    return Answer::json(serialize_red_team_status(*status));
}

}  // namespace qv::commands::host

namespace qv::commands::host {

Answer ensure_runtime_body() {
    auto started = win::LocalFacade::create().ensure_runtime();
    // Only the error is read from the result; success is always the same fixed text.
    if (!started) return Answer::error(service_error_text(started.error()));
    return Answer::string("runtime started");
}

Answer runtime_facts_body() {
    // The facts first (they may seed the stored token), then the job snapshot.
    const auto facts = win::LocalFacade::create().runtime_facts();
    // The facts are taken in a statement of their own because C++ leaves the order of evaluating
    // call arguments open. Folded into this call, the job list could be read before the facts.
    return Answer::json(win::serialize_runtime_facts_reply(facts, jobs::job_table()->list_jobs()));
}

Answer start_setup_uninstall_job() {
    auto job = jobs::queue_setup_uninstall_job();
    // job.text serves both outcomes, and ok decides whether it goes out as the answer or as an
    // error.
    return job.ok ? Answer::string(job.text) : Answer::error(job.text);
}

Answer refetch_operator_token_body() {
    auto fetched = win::LocalFacade::create().refetch_operator_token();
    if (!fetched) return Answer::error(service_error_text(fetched.error()));
    // The token itself is not handed back; a caller that wants to see it uses
    // reveal_operator_token_body.
    return Answer::null();
}

Answer reveal_operator_token_body() {
    // A stored token is answered without touching the distro; nothing is written on this road.
    if (auto stored = runtime::read_operator_token(runtime::operator_token_path())) return Answer::string(*stored);
    // Reached when the read above yields no token, for whatever reason. That reason is dropped,
    // and only an error from this second source reaches the caller.
    auto token = win::LocalFacade::create().reveal_operator_token();
    if (!token) return Answer::error(service_error_text(token.error()));
    return Answer::string(*token);
}

}  // namespace qv::commands::host
