#include "adapter/remote/adapter.hpp"

namespace qv::remote {

namespace {
ServiceError no_backend() { return ServiceError::unsupported_operation(std::string(kRemoteBackendOperation)); }
}  // namespace

ServiceResult<RemoteAdapter> RemoteAdapter::create(const StoredRuntime&) { return unexpected(no_backend()); }

ServiceResult<Silo> RemoteAdapter::stop_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<Silo> RemoteAdapter::start_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<Silo> RemoteAdapter::recover_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<Silo> RemoteAdapter::restart_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<Silo> RemoteAdapter::create_silo(CreateSiloSpec, const std::vector<std::string>&) const {
    return unexpected(no_backend());
}
ServiceStatus RemoteAdapter::destroy_silo(std::string_view) const { return unexpected(no_backend()); }
ServiceResult<std::uint64_t> RemoteAdapter::deny_silo_pendings(std::string_view) const {
    return unexpected(no_backend());
}
ServiceResult<std::vector<AuditEvent>> RemoteAdapter::list_network_audit(std::optional<std::string>) const {
    return unexpected(no_backend());
}
ServiceResult<std::string> RemoteAdapter::terminal_url(std::string_view) const { return unexpected(no_backend()); }

}  // namespace qv::remote
