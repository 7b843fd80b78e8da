// The paired-runtime commands' bodies: list, pair, select, remove and test, each answering its
// result or the error's message text. Every one reads the store afresh from remote_runtimes_path().
//
//   auto entries = qv::remote::list_runtime_entries();          // in store order
//   auto added = qv::remote::add_remote_runtime_entry(address, fingerprint, code);
//
// Pairing and its test talk to the gateway (pairing_entries.cpp); a build without the gateway client
// answers both with its refusal (adapter_absent.cpp), the others need the store alone.
#pragma once

#include <string>
#include <vector>

#include "adapter/records/console_records.hpp"
#include "adapter/records/expected.hpp"
#include "adapter/records/remote_records.hpp"

namespace qv::remote {

// The console's entry for a stored runtime.
RuntimeEntry runtime_entry(const StoredRuntime& runtime, bool active);

Expected<std::vector<RuntimeEntry>, std::string> list_runtime_entries();
// The new runtime, not active.
Expected<RuntimeEntry, std::string> add_remote_runtime_entry(const std::string& address, const std::string& fingerprint,
                                                             const std::string& code);
Expected<void, std::string> select_active_runtime(const std::string& target);
Expected<void, std::string> remove_remote_runtime_entry(const std::string& id);
// True when the gateway answers the probe, false when it does not.
Expected<bool, std::string> pair_test_runtime(const std::string& id);

}  // namespace qv::remote
