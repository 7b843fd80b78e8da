/*
 * Writes the runtime facts as JSON members, either into an object the caller keeps open or as a
 * complete reply that adds the job list.
 */
#include "adapter/win/facts.hpp"

namespace qv::win {

void serialize_runtime_facts(JsonWriter& w, const RuntimeFacts& f) {
    w.key("wslPresent");
    w.boolean(f.wsl_present);
    w.key("wslState");
    w.string(f.wsl_state);
    w.key("bridgeReachable");
    w.boolean(f.bridge_reachable);
    w.key("policyReachable");
    w.boolean(f.policy_reachable);
    w.key("runtimeConnected");
    w.boolean(f.runtime_connected);
    w.key("tokenConfigured");
    w.boolean(f.token_configured);
    w.key("setupState");
    w.string(f.setup_state);
}

std::string serialize_runtime_facts_reply(const RuntimeFacts& facts, const std::vector<jobs::JobSnapshot>& jobs) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    serialize_runtime_facts(w, facts);
    w.key("jobs");
    w.begin_array();
    // A snapshot is already JSON text, so it goes in raw; writing it as a string would quote and
    // escape the whole object.
    for (const auto& job : jobs) w.raw(job.to_json());
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace qv::win
