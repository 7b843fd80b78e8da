#pragma once
// Client of the local policy service: hand-built HTTP/1.1 on a fresh loopback connection per
// exchange, read to the end of the stream. State-changing calls fetch the CSRF token from the
// service's page first, on a connection of their own.
//
//   auto client = qv::policy::new_policy_client(qv::runtime::policy_address());
//   auto with = qv::policy::policy_client_with_token(std::move(*client), stored_token);
//   with.require_operator_token = true;
//   auto pending = qv::policy::policy_list_pending(with);
//
// Header values never carry CR, LF or NUL: a token holding one is refused before anything is sent.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapter/records/policy_records.hpp"
#include "adapter/records/service_error.hpp"

namespace qv::policy {

inline constexpr std::size_t kMaxPolicyAnswerBytes = 1048576;
inline constexpr std::chrono::seconds kPolicyReadTimeout{5};
inline constexpr std::chrono::seconds kPolicyWriteTimeout{5};
inline constexpr std::chrono::milliseconds kPolicyProbeTimeout{1500};
inline constexpr std::uint32_t kMaxApprovalSeconds = 600;

struct PolicyClient {
    std::string address;
    std::optional<std::string> operator_token;
    bool require_operator_token = false;
};

struct PolicyReply {
    std::uint16_t status = 0;
    std::string body;
};

struct AllowOnce {};
struct AllowFor {
    std::uint32_t seconds = 0;
};
struct AllowPermanent {};
struct Deny {};
using ApprovalDecision = std::variant<AllowOnce, AllowFor, AllowPermanent, Deny>;

ServiceResult<PolicyClient> new_policy_client(std::string address);
PolicyClient policy_client_with_token(PolicyClient client, const std::optional<std::string>& token);

ServiceResult<PolicyReply> policy_exchange(const PolicyClient& client, std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body,
                                           const std::optional<std::string>& csrf);

// The service's whole answer, as read to the end of the stream: the reply of a 2xx status, or the
// error that the status and body make. `sent_operator_token`: the request carried the token header.
ServiceResult<PolicyReply> read_policy_answer(std::string_view answer, bool sent_operator_token);
ServiceResult<std::string> decode_chunked_body(std::string_view body);
// The token of the first "const csrf" marker of a page.
ServiceResult<std::string> extract_csrf_token(std::string_view page);
ServiceResult<std::string> policy_fetch_csrf(const PolicyClient& client);

ServiceResult<std::vector<AuditEvent>> policy_list_audit(const PolicyClient& client);
ServiceResult<std::vector<PendingRequest>> policy_list_pending(const PolicyClient& client);
ServiceResult<PendingRequest> policy_decide(const PolicyClient& client, std::string_view request_id,
                                            const ApprovalDecision& decision);
ServiceStatus policy_set_workspace_default(const PolicyClient& client, std::string_view silo_id, bool pending);
ServiceStatus policy_clear_workspace_default(const PolicyClient& client, std::string_view silo_id);
ServiceStatus policy_set_workspace_allowlist(const PolicyClient& client, std::string_view silo_id,
                                             const std::vector<std::string>& destinations);
ServiceStatus policy_clear_workspace_allowlist(const PolicyClient& client, std::string_view silo_id);
bool policy_reachable(const PolicyClient& client);

// The pieces of a decision request, for callers that carry it elsewhere (a remote gateway).
ServiceStatus check_approval_request(std::string_view request_id, const ApprovalDecision& decision);
std::string approval_decision_body(const ApprovalDecision& decision);

}  // namespace qv::policy
