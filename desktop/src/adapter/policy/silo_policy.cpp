/*
 * Builds the two JSON bodies of the workspace policy requests and runs the policy steps around a
 * silo's creation, removal and clean-up. The steps reach the runtime only through the callables in
 * SiloPolicyCalls and keep no state between calls, so their order is the whole contract. Creation
 * undoes itself when a policy call fails, while removal stops before the workspace is touched if
 * the policy can't be cleared. Removal reuses deny_pending_requests_of, which gives up at the
 * first failed denial; the orphan sweep has its own loop because it carries on past failures.
 */
#include "adapter/policy/silo_policy.hpp"

#include <cstdio>
#include <unordered_set>

#include "adapter/records/json_record.hpp"
#include "adapter/records/json_writer.hpp"
#include "platform/system/text.hpp"

namespace qv::policy {

// The match is exact, so an unknown spelling such as "Allow" also ends up pending.
bool default_decision_pending(const Silo& silo) { return silo.egress_policy != "allow"; }

std::string workspace_default_body(bool pending) {
    return pending ? R"({"decision":"pending"})" : R"({"decision":"allow"})";
}

ServiceResult<std::string> workspace_allowlist_body(const std::vector<std::string>& destinations) {
    // Checked before the writer starts, so bad text yields an error and no half-built body. An
    // empty list passes and gives {"destinations":[]}.
    for (const auto& d : destinations)
        if (!platform::is_valid_utf8(d))
            return unexpected(ServiceError::protocol("encode allow-list request: destination is not valid UTF-8"));
    std::string body;
    JsonWriter w(body);
    w.begin_object();
    w.key("destinations");
    json_write(w, destinations);
    w.end_object();
    return body;
}

ServiceResult<Silo> apply_new_silo_policy(const SiloPolicyCalls& calls, Silo created,
                                          const std::vector<std::string>& destinations) {
    // Every later step names the silo by the id the runtime returned (it chose one for an empty id).
    if (auto ok = calls.set_default(created.id, default_decision_pending(created)); !ok) {
        (void)calls.destroy_workspace(created.id);
        return unexpected(ok.error());
    }
    // With no destinations no allow-list request is sent at all, not even one with an empty list.
    if (destinations.empty()) return created;
    // The default is already set here, so undoing takes more than destroying the workspace.
    // Roll-back results are dropped to keep the first error as the answer.
    if (auto ok = calls.set_allowlist(created.id, destinations); !ok) {
        (void)calls.clear_default(created.id);
        if (calls.rollback_clears_allowlist) (void)calls.clear_allowlist(created.id);
        (void)calls.destroy_workspace(created.id);
        return unexpected(ok.error());
    }
    return created;
}

ServiceResult<std::uint64_t> deny_pending_requests_of(const SiloPolicyCalls& calls, std::string_view silo_id) {
    auto pending = calls.list_pending();
    if (!pending) return unexpected(std::move(pending).error());
    std::uint64_t denied = 0;
    // The list is moved out here, so `pending` must not be read after this line.
    for (const auto& request : pending_requests_for_silo(std::move(*pending), silo_id)) {
        // With three requests and a failure on the second, the first stays denied, the third is
        // never tried and the caller gets the error, not the count 1.
        if (auto ok = calls.deny(request.request_id); !ok) return unexpected(ok.error());
        ++denied;
    }
    return denied;
}

ServiceStatus destroy_silo_with_policy(const SiloPolicyCalls& calls, std::string_view silo_id) {
    // Clearing comes first so that a failure leaves the workspace in place and the call can be
    // repeated. If only the second clear fails, the default is already gone.
    if (auto ok = calls.clear_default(silo_id); !ok) return ok;
    if (auto ok = calls.clear_allowlist(silo_id); !ok) return ok;
    if (auto denied = deny_pending_requests_of(calls, silo_id); !denied) {
        std::fprintf(stderr, "destroy_silo: could not deny pending requests for %s: %s\n",
                     platform::escape_controls(silo_id).c_str(),
                     platform::escape_controls(service_error_text(denied.error())).c_str());
    }
    return calls.destroy_workspace(silo_id);
}

std::uint64_t deny_orphan_requests(const SiloPolicyCalls& calls, const std::vector<Silo>& silos) {
    auto pending = calls.list_pending();
    if (!pending) return 0;
    // Holds views of the ids inside `silos`, not copies, so that vector must stay unchanged while
    // the set is in use.
    std::unordered_set<std::string_view> known;
    known.reserve(silos.size());
    for (const auto& silo : silos) known.insert(silo.id);
    std::uint64_t denied = 0;
    for (const auto& request : *pending) {
        // With silos {"alpha"}, a request for "beta" is denied and one for "alpha" is skipped. An
        // empty `silos` makes every pending request an orphan, so callers must pass a complete
        // listing, not the leftovers of a failed one.
        if (known.count(request.request.workspace_id)) continue;
        if (auto ok = calls.deny(request.request_id); ok) {
            ++denied;
        } else {
            // The id and the error text come from the runtime: one line each, whatever they hold.
            std::fprintf(stderr, "heal_orphan_pendings: could not deny orphan %s: %s\n",
                         platform::escape_controls(request.request_id).c_str(),
                         platform::escape_controls(service_error_text(ok.error())).c_str());
        }
    }
    return denied;
}

}  // namespace qv::policy
