// Bodies of the paired-runtime store commands.
#include "commands/host_bodies.hpp"

#include "adapter/records/console_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/remote/runtime_entries.hpp"

namespace qv::commands::host {

Answer list_runtimes_body() {
    auto entries = remote::list_runtime_entries();
    // Errors in these store commands go out as they are, moved from the result, without the
    // service_error_text step the runtime bodies use.
    if (!entries) return Answer::error(std::move(entries).error());
    return Answer::json(to_json(*entries));
}

Answer add_remote_runtime_body(std::string address, std::string fingerprint, std::string code) {
    auto entry = remote::add_remote_runtime_entry(address, fingerprint, code);
    if (!entry) return Answer::error(std::move(entry).error());
    // Adding answers with the new entry's result as JSON, while removing and selecting a runtime
    // answer null on success.
    return Answer::json(serialize_add_runtime_result(*entry));
}

Answer remove_remote_runtime_body(std::string id) {
    auto removed = remote::remove_remote_runtime_entry(id);
    if (!removed) return Answer::error(std::move(removed).error());
    return Answer::null();
}

Answer set_active_runtime_body(std::string target) {
    auto selected = remote::select_active_runtime(target);
    if (!selected) return Answer::error(std::move(selected).error());
    return Answer::null();
}

Answer pair_test_body(std::string id) {
    auto ok = remote::pair_test_runtime(id);
    // This asks only whether the call failed. The value it yielded is not judged here but passed
    // on in the PairTestResult.
    if (!ok) return Answer::error(std::move(ok).error());
    return Answer::json(to_json(PairTestResult{*ok}));
}


}  // namespace qv::commands::host
