// The silo and uninstall jobs: queue one and answer its id (or the id of the active job with the
// same key on the same runtime) at once; the job's thread resolves the runtime that was active when
// it was queued and runs the operation.
//
//   if (auto ok = qv::check_silo_id(id); !ok) return error(ok.error());   // the command checks first
//   auto job = qv::jobs::queue_silo_job(qv::jobs::JobKind::SiloStop, id);
//   return job.ok ? answer_string(job.text) : answer_error(job.text);
//
// The runtime-start job is queued only by the automatic recovery (adapter/win/recovery.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/jobs/job_table.hpp"
#include "adapter/records/input_rules.hpp"

namespace qv::jobs {

// "silo-stop:<id>" and the like; empty for kinds that are not silo operations.
std::string silo_job_key(JobKind kind, std::string_view silo_id);
// "silo {} stopped" and the like, filled with `silo_id`.
std::string silo_job_summary(JobKind kind, std::string_view silo_id);

// SiloStart, SiloStop, SiloRestart, SiloRecover or SiloDestroy; the id as the command checked it.
SpawnResult queue_silo_job(JobKind kind, std::string silo_id, const std::shared_ptr<JobTable>& table = job_table());
// Each create without an id gets a job of its own; a create with an id is deduplicated by it.
SpawnResult queue_silo_create_job(CreateSiloSpec spec, std::vector<std::string> allowed_destinations,
                                  const std::shared_ptr<JobTable>& table = job_table());
SpawnResult queue_setup_uninstall_job(const std::shared_ptr<JobTable>& table = job_table());

// The bodies the job threads run (exposed for tests), against the runtime a target text names
// ("local", "remote:<id>"), or the active one when none is given. A queued job names the runtime
// that was active when it was queued.
JobResult run_silo_job(JobKind kind, const std::string& silo_id, const std::optional<std::string>& runtime = std::nullopt);
JobResult run_silo_stop_job(const std::string& silo_id);
JobResult run_silo_start_job(const std::string& silo_id);
JobResult run_silo_restart_job(const std::string& silo_id);
JobResult run_silo_recover_job(const std::string& silo_id);
JobResult run_silo_destroy_job(const std::string& silo_id);
JobResult run_silo_create_job(CreateSiloSpec spec, const std::vector<std::string>& allowed_destinations,
                              const std::optional<std::string>& runtime = std::nullopt);
JobResult run_setup_uninstall_job();

}  // namespace qv::jobs
