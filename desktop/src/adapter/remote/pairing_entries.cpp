// The bodies of the two paired-runtime commands that talk to the gateway.
#include "adapter/remote/gateway_pairing.hpp"
#include "adapter/remote/runtime_entries.hpp"
#include "adapter/remote/store.hpp"

namespace qv::remote {

// Runs pairing and the pairing test against the one store at remote_runtimes_path(), blocking the
// caller meanwhile, and turns a ServiceError into text, the only error form these entries return.
Expected<RuntimeEntry, std::string> add_remote_runtime_entry(const std::string& address, const std::string& fingerprint,
                                                             const std::string& code) {
    auto paired = pair_runtime(remote_runtimes_path(), address, fingerprint, code);
    if (!paired) return unexpected(service_error_text(paired.error()));
    return runtime_entry(*paired, false);
}

Expected<bool, std::string> pair_test_runtime(const std::string& id) {
    auto answers = test_paired_runtime(remote_runtimes_path(), id);
    if (!answers) return unexpected(service_error_text(answers.error()));
    // A failed probe arrives here as a value, not an error, so a caller must check the bool as
    // well as the Expected.
    return *answers;
}

}  // namespace qv::remote
