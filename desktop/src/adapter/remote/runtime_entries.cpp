#include "adapter/remote/runtime_entries.hpp"

#include "adapter/remote/gateway_pairing.hpp"
#include "adapter/remote/store.hpp"

namespace qv::remote {

namespace {

RuntimeEntry entry_for(const StoredRuntime& r, bool active) {
    return RuntimeEntry{r.id, r.address, r.name, r.fingerprint, active, r.created};
}

template <class T>
Expected<T, std::string> as_text(ServiceResult<T> r) {
    if (!r) return unexpected(service_error_text(r.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

}  // namespace

Expected<std::vector<RuntimeEntry>, std::string> list_runtime_entries() {
    auto store = load_runtime_store(remote_runtimes_path(), DeviceKeys::AsStored);
    if (!store) return unexpected(service_error_text(store.error()));
    std::vector<RuntimeEntry> entries;
    entries.reserve(store->runtimes.size());
    for (const auto& r : store->runtimes) entries.push_back(entry_for(r, store->active == "remote:" + r.id));
    return entries;
}

Expected<RuntimeEntry, std::string> add_remote_runtime_entry(const std::string& address, const std::string& fingerprint,
                                                             const std::string& code) {
    auto paired = pair_runtime(remote_runtimes_path(), address, fingerprint, code);
    if (!paired) return unexpected(service_error_text(paired.error()));
    return entry_for(*paired, false);
}

Expected<void, std::string> select_active_runtime(const std::string& target) {
    return as_text(set_active_runtime_target(remote_runtimes_path(), target));
}

Expected<void, std::string> remove_remote_runtime_entry(const std::string& id) {
    return as_text(remove_runtime(remote_runtimes_path(), id));
}

Expected<bool, std::string> pair_test_runtime(const std::string& id) {
    return as_text(test_paired_runtime(remote_runtimes_path(), id));
}

}  // namespace qv::remote
