/*
 * Describes the network policy records as field tables for the shared JSON routines, and filters
 * lists of them by silo. PendingRequest and AuditEvent both nest a NetworkRequest under "request",
 * and the filters look at that nested record's workspace_id.
 */
#include "adapter/records/policy_records.hpp"

#include <algorithm>

namespace qv {

namespace {

using F = FieldUse;

// All four members are required, and this applies equally where the record is nested inside a
// pending request or an audit event.
constexpr FieldDef<NetworkRequest> kNetworkRequestFields[] = {
    field<&NetworkRequest::workspace_id>("workspace_id", F::Required),
    field<&NetworkRequest::destination>("destination", F::Required),
    field<&NetworkRequest::port>("port", F::Required),
    field<&NetworkRequest::protocol>("protocol", F::Required),
};
constexpr RecordDef<NetworkRequest> kNetworkRequest{"struct NetworkRequest", "struct NetworkRequest with 4 elements",
                                                    kNetworkRequestFields};

constexpr FieldDef<PendingRequest> kPendingRequestFields[] = {
    field<&PendingRequest::request_id>("request_id", F::Required),
    field<&PendingRequest::request>("request", F::Required),
    field<&PendingRequest::status>("status", F::Required),
    field<&PendingRequest::created_at>("created_at", F::Required),
    field<&PendingRequest::decision>("decision"),
    field<&PendingRequest::expires_at>("expires_at"),
};
constexpr RecordDef<PendingRequest> kPendingRequest{"struct PendingRequest", "struct PendingRequest with 6 elements",
                                                    kPendingRequestFields};

// Unlike in PendingRequest, request_id is not required here, so an event without one is still
// accepted and leaves it empty.
constexpr FieldDef<AuditEvent> kAuditEventFields[] = {
    field<&AuditEvent::time>("time", F::Required),
    field<&AuditEvent::action>("action", F::Required),
    field<&AuditEvent::request_id>("request_id"),
    field<&AuditEvent::request>("request", F::Required),
    field<&AuditEvent::decision>("decision"),
    field<&AuditEvent::expires_at>("expires_at"),
};
constexpr RecordDef<AuditEvent> kAuditEvent{"struct AuditEvent", "struct AuditEvent with 6 elements", kAuditEventFields};

// Works for a T that has a `request.workspace_id`. The list is taken by value and shrunk in place,
// and the return moves it out, so callers that pass an rvalue copy no records. An empty `silo_id`
// keeps just the records whose workspace_id is empty too.
template <class T>
std::vector<T> keep_silo(std::vector<T> list, std::string_view silo_id) {
    // Erasing shifts later records forward over removed ones, which keeps their order. `silo_id`
    // must therefore not view text held inside `list`, since that text may move during the pass.
    std::erase_if(list, [&](const T& rec) { return rec.request.workspace_id != silo_id; });
    return list;
}

}  // namespace

bool JsonCodec<NetworkRequest>::read(JsonReader& r, NetworkRequest& v) { return read_record(r, v, kNetworkRequest); }
void JsonCodec<NetworkRequest>::write(JsonWriter& w, const NetworkRequest& v) { write_record(w, v, kNetworkRequest); }
bool JsonCodec<PendingRequest>::read(JsonReader& r, PendingRequest& v) { return read_record(r, v, kPendingRequest); }
void JsonCodec<PendingRequest>::write(JsonWriter& w, const PendingRequest& v) { write_record(w, v, kPendingRequest); }
bool JsonCodec<AuditEvent>::read(JsonReader& r, AuditEvent& v) { return read_record(r, v, kAuditEvent); }
void JsonCodec<AuditEvent>::write(JsonWriter& w, const AuditEvent& v) { write_record(w, v, kAuditEvent); }

std::vector<PendingRequest> pending_requests_for_silo(std::vector<PendingRequest> list, std::string_view silo_id) {
    return keep_silo(std::move(list), silo_id);
}
std::vector<AuditEvent> audit_events_for_silo(std::vector<AuditEvent> list, std::string_view silo_id) {
    return keep_silo(std::move(list), silo_id);
}

}  // namespace qv
