// The client of one paired remote runtime, as the active runtime resolution builds it.
//
// This build carries no remote backend yet: create() answers UnsupportedOperation for every
// paired runtime, so a "remote:<id>" target fails honestly instead of pretending to work.
//
//   auto adapter = qv::remote::RemoteAdapter::create(stored);
//   if (!adapter) return adapter.error();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/input_rules.hpp"
#include "adapter/records/policy_records.hpp"
#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"
#include "adapter/records/silo.hpp"

namespace qv::remote {

inline constexpr std::string_view kRemoteBackendOperation = "remote runtime access";

class RemoteAdapter {
public:
    static ServiceResult<RemoteAdapter> create(const StoredRuntime& runtime);

    const StoredRuntime& runtime() const noexcept { return runtime_; }

    ServiceResult<Silo> stop_silo(std::string_view silo_id) const;
    ServiceResult<Silo> start_silo(std::string_view silo_id) const;
    ServiceResult<Silo> recover_silo(std::string_view silo_id) const;
    ServiceResult<Silo> restart_silo(std::string_view silo_id) const;
    ServiceResult<Silo> create_silo(CreateSiloSpec spec, const std::vector<std::string>& allowed_destinations) const;
    ServiceStatus destroy_silo(std::string_view silo_id) const;
    ServiceResult<std::uint64_t> deny_silo_pendings(std::string_view silo_id) const;
    ServiceResult<std::vector<AuditEvent>> list_network_audit(std::optional<std::string> silo_id) const;
    ServiceResult<std::string> terminal_url(std::string_view silo_id) const;

private:
    explicit RemoteAdapter(StoredRuntime runtime) : runtime_(std::move(runtime)) {}
    StoredRuntime runtime_;
};

}  // namespace qv::remote
