// Policy records: NetworkRequest, PendingRequest, AuditEvent, and the per-silo list filters.
//
//   auto pending = qv::read_json_document<std::vector<qv::PendingRequest>>(body);
//   auto mine = qv::pending_requests_for_silo(std::move(*pending), silo_id);
//   std::string json = qv::to_json(mine);  // every field written, expires_at as null when unset
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/json_record.hpp"

namespace qv {

struct NetworkRequest {
    std::string workspace_id;  // required
    std::string destination;   // required
    std::uint16_t port = 0;    // required
    std::string protocol;      // required

    friend bool operator==(const NetworkRequest&, const NetworkRequest&) = default;
};

struct PendingRequest {
    std::string request_id;  // required
    NetworkRequest request;  // required
    std::string status;      // required
    std::string created_at;  // required
    std::string decision;    // absent: empty
    std::optional<std::string> expires_at;

    friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

struct AuditEvent {
    std::string time;        // required
    std::string action;      // required
    std::string request_id;  // absent: empty
    NetworkRequest request;  // required
    std::string decision;    // absent: empty
    std::optional<std::string> expires_at;

    friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

QV_DECLARE_JSON_CODEC(NetworkRequest);
QV_DECLARE_JSON_CODEC(PendingRequest);
QV_DECLARE_JSON_CODEC(AuditEvent);

// Keeps the records whose request.workspace_id equals `silo_id` byte for byte, in their order.
std::vector<PendingRequest> pending_requests_for_silo(std::vector<PendingRequest> list, std::string_view silo_id);
std::vector<AuditEvent> audit_events_for_silo(std::vector<AuditEvent> list, std::string_view silo_id);

}  // namespace qv
