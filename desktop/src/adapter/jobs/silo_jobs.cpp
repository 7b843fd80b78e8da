#include "adapter/jobs/silo_jobs.hpp"

#include <type_traits>
#include <variant>

#include "adapter/jobs/runtime_target.hpp"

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

// Runs `op` on whichever runtime is active; the target is released before the outcome is returned.
template <class Op>
JobResult on_active_runtime(JobKind kind, const std::string& summary_id, Op&& op) {
    std::optional<ServiceError> failure;
    {
        auto target = resolve_active_runtime_text();
        if (!target) return JobResult::failure(std::move(target.error()));
        std::visit(
            [&](auto& runtime) {
                auto result = op(runtime);
                if (!result) failure = std::move(result.error());
            },
            *target);
    }
    if (failure) return JobResult::failure(service_error_text(*failure));
    return JobResult::success(silo_job_summary(kind, summary_id));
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

JobResult run_silo_job(JobKind kind, const std::string& id) {
    return on_active_runtime(kind, id, [&](const auto& runtime) {
        using T = std::decay_t<decltype(runtime)>;
        static_assert(std::is_same_v<T, win::LocalFacade> || std::is_same_v<T, remote::RemoteAdapter>);
        switch (kind) {
            case JobKind::SiloStart: return runtime.start_silo(id).and_then([](Silo) { return ServiceStatus{}; });
            case JobKind::SiloStop: return runtime.stop_silo(id).and_then([](Silo) { return ServiceStatus{}; });
            case JobKind::SiloRestart: return runtime.restart_silo(id).and_then([](Silo) { return ServiceStatus{}; });
            case JobKind::SiloRecover: return runtime.recover_silo(id).and_then([](Silo) { return ServiceStatus{}; });
            case JobKind::SiloDestroy: return runtime.destroy_silo(id);
            default: break;
        }
        return ServiceStatus(unexpected(ServiceError::invalid_input("not a silo job kind")));
    });
}

JobResult run_silo_stop_job(const std::string& id) { return run_silo_job(JobKind::SiloStop, id); }
JobResult run_silo_start_job(const std::string& id) { return run_silo_job(JobKind::SiloStart, id); }
JobResult run_silo_restart_job(const std::string& id) { return run_silo_job(JobKind::SiloRestart, id); }
JobResult run_silo_recover_job(const std::string& id) { return run_silo_job(JobKind::SiloRecover, id); }
JobResult run_silo_destroy_job(const std::string& id) { return run_silo_job(JobKind::SiloDestroy, id); }

JobResult run_silo_create_job(CreateSiloSpec spec, const std::vector<std::string>& destinations) {
    // The summary names the id the runtime returned, which is the one it chose when none was
    // requested; the requested id stands only when the answer carries none.
    std::string created = spec.id();
    return on_active_runtime(JobKind::SiloCreate, created, [&](const auto& runtime) {
        return runtime.create_silo(std::move(spec), destinations).and_then([&](Silo silo) {
            if (!silo.id.empty()) created = std::move(silo.id);
            return ServiceStatus{};
        });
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
    return spawn_job(table, std::move(key), kind, std::move(subject), true,
                     [kind, id = std::move(silo_id)](JobContext&) { return run_silo_job(kind, id); });
}

SpawnResult queue_silo_create_job(CreateSiloSpec spec, std::vector<std::string> destinations,
                                  const std::shared_ptr<JobTable>& table) {
    // Creates without an id all share the key "silo-create:"; deduplicating them would drop the
    // later request's input while still answering a job id, so each gets its own job.
    const bool deduplicate = !spec.id().empty();
    std::string key = silo_job_key(JobKind::SiloCreate, spec.id());
    std::string subject = spec.id();
    return spawn_job(table, std::move(key), JobKind::SiloCreate, std::move(subject), deduplicate,
                     [spec = std::move(spec), destinations = std::move(destinations)](JobContext&) mutable {
                         return run_silo_create_job(std::move(spec), destinations);
                     });
}

SpawnResult queue_setup_uninstall_job(const std::shared_ptr<JobTable>& table) {
    return spawn_job(table, "setup-uninstall", JobKind::SetupUninstall, std::nullopt, true,
                     [](JobContext&) { return run_setup_uninstall_job(); });
}

}  // namespace qv::jobs
