#include "adapter/jobs/silo_jobs.hpp"

#include <type_traits>
#include <variant>

#include "adapter/jobs/runtime_target.hpp"
#include "adapter/remote/store.hpp"

namespace qv::jobs {

namespace {

struct SiloKindText {
    std::string_view key_prefix;
    std::string_view summary_verb;
};

std::optional<SiloKindText> silo_kind_text(JobKind kind) {
    switch (kind) {
        case JobKind::SiloCreate: return SiloKindText{"silo-create:", "created"};
        case JobKind::SiloStart: return SiloKindText{"silo-start:", "started"};
        case JobKind::SiloStop: return SiloKindText{"silo-stop:", "stopped"};
        case JobKind::SiloRestart: return SiloKindText{"silo-restart:", "restarted"};
        case JobKind::SiloRecover: return SiloKindText{"silo-recover:", "recovered"};
        case JobKind::SiloDestroy: return SiloKindText{"silo-destroy:", "destroyed"};
        default: return std::nullopt;
    }
}

// The runtime a job queued now runs against: the stored target, or none when the store cannot be
// read (the job then resolves the active runtime itself and reports why it cannot).
std::optional<std::string> queued_runtime() {
    auto target = remote::active_runtime_target(remote::remote_runtimes_path());
    if (!target) return std::nullopt;
    return std::move(*target);
}

Expected<RuntimeTarget, std::string> resolve_for_job(const std::optional<std::string>& runtime) {
    if (!runtime) return resolve_active_runtime_text();
    auto target = resolve_runtime_target(*runtime);
    if (!target) return unexpected(service_error_text(target.error()));
    return std::move(*target);
}

// Runs `op` on the job's runtime (the active one when none is named); `op` answers the silo id
// that the summary names. The target is released before the outcome is returned.
template <class Op>
JobResult on_runtime(JobKind kind, const std::optional<std::string>& runtime, Op&& op) {
    ServiceResult<std::string> named = std::string();
    {
        auto target = resolve_for_job(runtime);
        if (!target) return JobResult::failure(std::move(target.error()));
        named = std::visit([&](auto& runtime) { return op(runtime); }, *target);
    }
    if (!named) return JobResult::failure(service_error_text(named.error()));
    return JobResult::success(silo_job_summary(kind, *named));
}

}  // namespace

std::string silo_job_key(JobKind kind, std::string_view silo_id) {
    auto text = silo_kind_text(kind);
    if (!text) return {};
    return std::string(text->key_prefix) + std::string(silo_id);
}

std::string silo_job_summary(JobKind kind, std::string_view silo_id) {
    auto text = silo_kind_text(kind);
    if (!text) return {};
    return "silo " + std::string(silo_id) + " " + std::string(text->summary_verb);
}

JobResult run_silo_job(JobKind kind, const std::string& id, const std::optional<std::string>& runtime) {
    return on_runtime(kind, runtime, [&](const auto& runtime) -> ServiceResult<std::string> {
        using T = std::decay_t<decltype(runtime)>;
        static_assert(std::is_same_v<T, win::LocalFacade> || std::is_same_v<T, remote::RemoteAdapter>);
        auto named = [&](const ServiceResult<Silo>& done) -> ServiceResult<std::string> {
            if (!done) return unexpected(done.error());
            return id;
        };
        switch (kind) {
            case JobKind::SiloStart: return named(runtime.start_silo(id));
            case JobKind::SiloStop: return named(runtime.stop_silo(id));
            case JobKind::SiloRestart: return named(runtime.restart_silo(id));
            case JobKind::SiloRecover: return named(runtime.recover_silo(id));
            case JobKind::SiloDestroy:
                if (auto done = runtime.destroy_silo(id); !done) return unexpected(done.error());
                return id;
            default: break;
        }
        return unexpected(ServiceError::invalid_input("not a silo job kind"));
    });
}

JobResult run_silo_stop_job(const std::string& id) { return run_silo_job(JobKind::SiloStop, id); }
JobResult run_silo_start_job(const std::string& id) { return run_silo_job(JobKind::SiloStart, id); }
JobResult run_silo_restart_job(const std::string& id) { return run_silo_job(JobKind::SiloRestart, id); }
JobResult run_silo_recover_job(const std::string& id) { return run_silo_job(JobKind::SiloRecover, id); }
JobResult run_silo_destroy_job(const std::string& id) { return run_silo_job(JobKind::SiloDestroy, id); }

JobResult run_silo_create_job(CreateSiloSpec spec, const std::vector<std::string>& destinations,
                              const std::optional<std::string>& runtime) {
    // The summary names the id the runtime returned, which is the one it chose when none was
    // requested; the requested id stands only when the answer carries none.
    std::string requested = spec.id();
    return on_runtime(JobKind::SiloCreate, runtime, [&](const auto& runtime) -> ServiceResult<std::string> {
        auto created = runtime.create_silo(std::move(spec), destinations);
        if (!created) return unexpected(std::move(created).error());
        if (created->id.empty()) return requested;
        return std::move(created->id);
    });
}

JobResult run_setup_uninstall_job() {
    auto report = win::LocalFacade::create().uninstall_runtime();
    if (!report) return JobResult::failure(service_error_text(report.error()));
    return JobResult::success(std::move(*report));
}

SpawnResult queue_silo_job(JobKind kind, std::string silo_id, const std::shared_ptr<JobTable>& table) {
    if (!silo_kind_text(kind) || kind == JobKind::SiloCreate) return {false, "not a silo job kind"};
    std::string key = silo_job_key(kind, silo_id);
    std::optional<std::string> subject = silo_id;  // copied before the body takes the id
    // The same operation on the same id is one job per runtime: after a switch of the active
    // runtime, a job still running on the other one is not this request's.
    std::optional<std::string> runtime = queued_runtime();
    return spawn_job(table, std::move(key), runtime.value_or(""), kind, std::move(subject), true,
                     [kind, id = std::move(silo_id), runtime](JobContext&) { return run_silo_job(kind, id, runtime); });
}

SpawnResult queue_silo_create_job(CreateSiloSpec spec, std::vector<std::string> destinations,
                                  const std::shared_ptr<JobTable>& table) {
    // Creates without an id all share the key "silo-create:"; deduplicating them would drop the
    // later request's input while still answering a job id, so each gets its own job.
    const bool deduplicate = !spec.id().empty();
    std::string key = silo_job_key(JobKind::SiloCreate, spec.id());
    std::string subject = spec.id();
    std::optional<std::string> runtime = queued_runtime();
    return spawn_job(table, std::move(key), runtime.value_or(""), JobKind::SiloCreate, std::move(subject), deduplicate,
                     [spec = std::move(spec), destinations = std::move(destinations), runtime](JobContext&) mutable {
                         return run_silo_create_job(std::move(spec), destinations, runtime);
                     });
}

SpawnResult queue_setup_uninstall_job(const std::shared_ptr<JobTable>& table) {
    return spawn_job(table, "setup-uninstall", JobKind::SetupUninstall, std::nullopt, true,
                     [](JobContext&) { return run_setup_uninstall_job(); });
}

}  // namespace qv::jobs
