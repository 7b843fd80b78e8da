// Bodies of the paired-runtime store commands.
#include "commands/host_bodies.hpp"

#include "adapter/records/console_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/remote/adapter.hpp"
#include "adapter/remote/store.hpp"

namespace qv::commands::host {

Answer list_runtimes_body() {
    const auto path = remote::remote_runtimes_path();
    auto store = remote::load_runtime_store(path);
    if (!store) return Answer::error(service_error_text(store.error()));
    auto target = remote::active_runtime_target(path);
    if (!target) return Answer::error(service_error_text(target.error()));
    std::vector<RuntimeEntry> entries;
    entries.reserve(store->runtimes.size());
    for (const auto& r : store->runtimes) {
        entries.push_back(RuntimeEntry{r.id, r.address, r.name, r.fingerprint, *target == "remote:" + r.id, r.created});
    }
    return Answer::json(to_json(entries));
}

Answer pair_test_body(std::string id) {
    // The id check, the look-up and the adapter build come from the store's reading side, so a
    // malformed or unknown id is answered as such; the gateway probe is not part of this build.
    auto stored = remote::find_runtime(remote::remote_runtimes_path(), id);
    if (!stored) return Answer::error(service_error_text(stored.error()));
    auto adapter = remote::RemoteAdapter::create(*stored);
    if (!adapter) return Answer::error(service_error_text(adapter.error()));
    return unsupported("pair_test");
}

// Pairing and the store's writing side are not part of this build.
Answer add_remote_runtime_body(std::string, std::string, std::string) { return unsupported("add_remote_runtime"); }
Answer remove_remote_runtime_body(std::string) { return unsupported("remove_remote_runtime"); }
Answer set_active_runtime_body(std::string) { return unsupported("set_active_runtime"); }

}  // namespace qv::commands::host
