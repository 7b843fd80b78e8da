// The remote side for a build without the gateway client (the Windows test build, which has no
// TLS library and no libcurl): no adapter can be made, so a paired runtime that is selected fails
// at its resolution, and pairing and its test refuse. The store itself is part of every build.
#include "adapter/remote/adapter.hpp"
#include "adapter/remote/runtime_entries.hpp"

namespace qv::remote {

namespace {

// The single error behind the refusals below, so callers see the same kind and text whichever
// operation they try. It is built afresh on each call and holds no state.
ServiceError absent() { return ServiceError::unsupported_operation("remote runtime"); }

}  // namespace

// The entry is not looked at, so a well-formed one fails just like a broken one.
ServiceResult<RemoteAdapter> RemoteAdapter::create(const StoredRuntime&) { return unexpected(absent()); }
// Fails on each call and keeps nothing, so a later call cannot succeed either.
ServiceResult<RemoteAdapter> RemoteAdapter::for_runtime(const StoredRuntime&) { return unexpected(absent()); }
// Does nothing, because for_runtime here never keeps a client that could be dropped.
void RemoteAdapter::forget_client(std::string_view) {}

// The error type is plain text here, so the ServiceError is turned into its message first. The
// arguments are ignored and no entry is written.
Expected<RuntimeEntry, std::string> add_remote_runtime_entry(const std::string&, const std::string&, const std::string&) {
    return unexpected(service_error_text(absent()));
}
// An error and not false, so the caller can tell a test that could not run from one that ran and
// gave a result.
Expected<bool, std::string> pair_test_runtime(const std::string&) { return unexpected(service_error_text(absent())); }

// No adapter exists in this build, so none of these is ever reached; they keep the callers linking.
ServiceResult<runtime::WireResponse> RemoteAdapter::workspace_call(const runtime::WireRequest&) const {
    return unexpected(absent());
}
ServiceStatus RemoteAdapter::probe() const { return unexpected(absent()); }
// An error and not an empty list, which would read as a runtime that has no silos.
ServiceResult<std::vector<Silo>> RemoteAdapter::list_silos() const { return unexpected(absent()); }
ServiceResult<Silo> RemoteAdapter::silo_status(std::string_view) const { return unexpected(absent()); }
ServiceResult<Silo> RemoteAdapter::start_silo(std::string_view) const { return unexpected(absent()); }
ServiceResult<Silo> RemoteAdapter::stop_silo(std::string_view) const { return unexpected(absent()); }
ServiceResult<Silo> RemoteAdapter::recover_silo(std::string_view) const { return unexpected(absent()); }
// Does not go through the stop and start steps, so the result is the plain unsupported error and
// never StopSucceededStartFailed.
ServiceResult<Silo> RemoteAdapter::restart_silo(std::string_view) const { return unexpected(absent()); }
ServiceStatus RemoteAdapter::destroy_workspace(std::string_view) const { return unexpected(absent()); }
ServiceResult<std::vector<Image>> RemoteAdapter::list_images() const { return unexpected(absent()); }
// Neither the id nor the name is checked, so a malformed one gets this same error and not an input
// error.
ServiceResult<Silo> RemoteAdapter::clear_silo_secret(std::string_view, std::string_view) const { return unexpected(absent()); }
ServiceResult<Silo> RemoteAdapter::replace_silo_secret(std::string_view, std::string_view, std::string_view) const {
    return unexpected(absent());
}
ServiceResult<std::string> RemoteAdapter::policy_call(std::string_view, std::string_view,
                                                      const std::optional<std::string>&) const {
    return unexpected(absent());
}
ServiceResult<std::vector<PendingRequest>> RemoteAdapter::list_network_requests() const {
    return unexpected(absent());
}
ServiceResult<std::vector<AuditEvent>> RemoteAdapter::list_network_audit(std::optional<std::string>) const {
    return unexpected(absent());
}
ServiceResult<PendingRequest> RemoteAdapter::decide_request(std::string_view, const policy::ApprovalDecision&) const {
    return unexpected(absent());
}
ServiceStatus RemoteAdapter::clear_workspace_default(std::string_view) const { return unexpected(absent()); }
ServiceResult<std::uint64_t> RemoteAdapter::deny_silo_pendings(std::string_view) const { return unexpected(absent()); }
ServiceResult<std::uint64_t> RemoteAdapter::clear_silo_requests(std::string_view) const { return unexpected(absent()); }
// The return type has no place for an error, so this gives 0, the number denied, as the networked
// adapter does when its listing fails.
std::uint64_t RemoteAdapter::heal_orphan_pendings() const { return 0; }
// The spec is taken by value, so whatever the caller moved in is destroyed on return without being
// sent.
ServiceResult<Silo> RemoteAdapter::create_silo(CreateSiloSpec, const std::vector<std::string>&) const {
    return unexpected(absent());
}
ServiceStatus RemoteAdapter::destroy_silo(std::string_view) const { return unexpected(absent()); }
ServiceResult<std::string> RemoteAdapter::viewer_url(std::string_view) const { return unexpected(absent()); }
ServiceResult<std::string> RemoteAdapter::terminal_url(std::string_view) const { return unexpected(absent()); }
ServiceResult<std::string> RemoteAdapter::terminal_ws_url(std::string_view) const { return unexpected(absent()); }
// TunnelKind is only declared in adapter.hpp, but a scoped enum has a fixed underlying type, so it
// can be passed by value without the forwarder header.
ServiceResult<std::uint16_t> RemoteAdapter::open_tunnel(std::string_view, TunnelKind) const {
    return unexpected(absent());
}

}  // namespace qv::remote
