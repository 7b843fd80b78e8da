// The local runtime's facts for the console and the runtime_facts answer:
//
//   auto facts = qv::win::LocalFacade::create().runtime_facts();
//   std::string answer = qv::win::serialize_runtime_facts_reply(facts, qv::jobs::job_table()->list_jobs());
//   // {"wslPresent":true,...,"setupState":"installed","jobs":[...]}
#pragma once

#include <string>
#include <vector>

#include "adapter/jobs/job_table.hpp"
#include "adapter/records/json_writer.hpp"

namespace qv::win {

struct RuntimeFacts {
    bool wsl_present = false;
    std::string wsl_state = "unknown";  // "running", "stopped", "stopping", "unknown"
    bool bridge_reachable = false;
    bool policy_reachable = false;
    bool runtime_connected = false;
    bool token_configured = false;
    std::string setup_state = "not_installed";  // "installed", "not_installed", "failed"

    friend bool operator==(const RuntimeFacts&, const RuntimeFacts&) = default;
};

// The seven members, in order, into an object the caller has opened and closes.
void serialize_runtime_facts(JsonWriter& w, const RuntimeFacts& facts);
// One compact object: the seven members, then "jobs" with the snapshots in the given order.
std::string serialize_runtime_facts_reply(const RuntimeFacts& facts, const std::vector<jobs::JobSnapshot>& jobs);

}  // namespace qv::win
