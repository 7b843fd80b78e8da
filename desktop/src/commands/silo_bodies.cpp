// Bodies of the silo listings and life-cycle commands. The life-cycle bodies only check their input
// and queue a job; the job's thread resolves the runtime and does the work.
#include "commands/active_runtime.hpp"
#include "commands/host_bodies.hpp"

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/jobs/silo_jobs.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/win/facade.hpp"

namespace qv::commands::host {

namespace {

Answer spawned(const jobs::SpawnResult& job) { return job.ok ? Answer::string(job.text) : Answer::error(job.text); }

// Shared by the five commands at the end. A refused id is answered at once and no job is queued
// for it; the id is moved only after the check has read it.
Answer life_cycle(jobs::JobKind kind, std::string id) {
    if (auto ok = check_silo_id(id); !ok) return error_of(ok.error());
    return spawned(jobs::queue_silo_job(kind, std::move(id)));
}

}  // namespace

// Yields either the finished spec or the text of the first refusal. Once one step fails, later
// and_then calls pass the error on without running their lambda, so the order of steps decides
// which error is reported: image, id, egress policy, variables, then secrets.
std::variant<CreateSiloSpec, std::string> build_create_silo_spec(const CreateSiloArgs& args) {
    // Variables and secrets share one limit: exactly kMaxCreateValues together pass, one more is
    // refused. The count comes first, so it wins over a bad image id.
    if (args.variables.size() + args.secrets.size() > kMaxCreateValues) return std::string(kTooManyValuesText);
    auto spec = CreateSiloSpec::create(args.image_id)
                    .and_then([&](CreateSiloSpec s) { return std::move(s).with_id(args.id); })
                    .and_then([&](CreateSiloSpec s) { return std::move(s).with_egress_policy(args.egress_policy); });
    // Whole entries, not structured bindings: clang 14 lets no lambda capture a binding.
    for (const auto& entry : args.variables)
        spec = std::move(spec).and_then([&](CreateSiloSpec s) { return std::move(s).with_variable(entry.first, entry.second); });
    // The loops still run to their end after a failure, but each remaining round only carries the
    // same error along.
    for (const auto& entry : args.secrets)
        spec = std::move(spec).and_then([&](CreateSiloSpec s) { return std::move(s).with_secret(entry.first, entry.second); });
    if (!spec) return service_error_text(spec.error());
    return std::move(*spec);
}

// The two runtimes need separate lambdas because the clean-up is a free function for the local one
// and a member for the remote one. In both it runs before the listing, so the list shows the state
// after it.
Answer list_silos_body() {
    // The clean-up's outcome never changes the answer.
    return on_active_runtime(
        [](const win::LocalFacade& local) {
            (void)win::heal_orphan_pendings(local);
            return list_or_error(local.list_silos());
        },
        [](const remote::RemoteAdapter& remote) {
            (void)remote.heal_orphan_pendings();
            return list_or_error(remote.list_silos());
        });
}

Answer list_images_body() {
    // One generic lambda is enough, as both runtime types offer list_images() under the same name.
    return on_active_runtime([](const auto& runtime) { return list_or_error(runtime.list_images()); });
}

Answer create_silo_body(CreateSiloArgs args) {
    auto spec = build_create_silo_spec(args);
    if (auto* text = std::get_if<std::string>(&spec)) return Answer::error(*text);
    // std::get can't throw here, since the text alternative has already returned. The spec was
    // built from a const reference, so allowed_destinations is still whole and can be moved into
    // the job.
    return spawned(jobs::queue_silo_create_job(std::get<CreateSiloSpec>(std::move(spec)), std::move(args.allowed_destinations)));
}

// These answers tell whether the job was queued, not whether the silo reached the new state.
Answer start_silo_body(std::string id) { return life_cycle(jobs::JobKind::SiloStart, std::move(id)); }
Answer stop_silo_body(std::string id) { return life_cycle(jobs::JobKind::SiloStop, std::move(id)); }
Answer restart_silo_body(std::string id) { return life_cycle(jobs::JobKind::SiloRestart, std::move(id)); }
Answer recover_silo_body(std::string id) { return life_cycle(jobs::JobKind::SiloRecover, std::move(id)); }
Answer destroy_silo_body(std::string id) { return life_cycle(jobs::JobKind::SiloDestroy, std::move(id)); }

}  // namespace qv::commands::host
