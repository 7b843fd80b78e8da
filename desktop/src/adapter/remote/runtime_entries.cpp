/*
 * Runs the console commands that need only the paired-runtime store, passing each to the store's
 * functions and turning a ServiceError into its message text.
 */
#include "adapter/remote/runtime_entries.hpp"

#include "adapter/remote/adapter.hpp"
#include "adapter/remote/store.hpp"

namespace qv::remote {

namespace {

Expected<void, std::string> as_text(const ServiceStatus& r) {
    if (!r) return unexpected(service_error_text(r.error()));
    return {};
}

}  // namespace

RuntimeEntry runtime_entry(const StoredRuntime& r, bool active) {
    return RuntimeEntry{r.id, r.address, r.name, r.fingerprint, active, r.created};
}

Expected<std::vector<RuntimeEntry>, std::string> list_runtime_entries() {
    // The keys stay in their stored form, since no entry carries one; listing therefore never
    // opens a key through the keyring.
    auto store = load_runtime_store(remote_runtimes_path(), DeviceKeys::AsStored);
    if (!store) return unexpected(service_error_text(store.error()));
    std::vector<RuntimeEntry> entries;
    entries.reserve(store->runtimes.size());
    // The store names its active target as text, so "remote:3fa9" marks the runtime with id 3fa9,
    // and "local" marks none.
    for (const auto& r : store->runtimes) entries.push_back(runtime_entry(r, store->active == "remote:" + r.id));
    return entries;
}

Expected<void, std::string> select_active_runtime(const std::string& target) {
    return as_text(set_active_runtime_target(remote_runtimes_path(), target));
}

Expected<void, std::string> remove_remote_runtime_entry(const std::string& id) {
    auto removed = as_text(remove_runtime(remote_runtimes_path(), id));
    // Only after the store has dropped the runtime: a refused removal leaves it paired, so its
    // client is kept.
    if (removed) RemoteAdapter::forget_client(id);
    return removed;
}

}  // namespace qv::remote
