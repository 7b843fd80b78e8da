// ServiceError: the one error value of every silo, runtime and job operation.
//
// Make one with the constructor named after its kind, pass it up as a value, and turn it into text
// only at the command boundary or the job record:
//
//   return qv::unexpected(qv::ServiceError::service_unavailable("workspace bridge write failed"));
//   std::string shown = qv::service_error_text(err);  // "service unavailable: workspace bridge write failed"
//
// Kinds without a payload (NoViewerPort, NoTerminalPort, OperatorTokenMissing, OperatorTokenMismatch)
// have constructors without arguments; their text() is empty. ServiceResult<T> is the usual return type.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "adapter/records/expected.hpp"

namespace qv {

enum class ServiceErrorKind {
    InvalidInput,
    UnsupportedOperation,
    StopSucceededStartFailed,
    ServiceUnavailable,
    ServiceRejected,
    Protocol,
    NoViewerPort,
    NoTerminalPort,
    SiloNotRunning,
    SiloNotFound,
    WslUnavailable,
    WslStartFailed,
    TokenStore,
    OperatorTokenMissing,
    OperatorTokenMismatch,
    Setup,
};

inline constexpr int kServiceErrorKindCount = 16;

// The two fixed texts; the console recognises them by the marker each begins with.
inline constexpr std::string_view kOperatorTokenMissingText =
    "operator-token-missing: the operator token is not stored locally, so no policy request was "
    "issued (re-fetch it from the runtime or paste it)";
inline constexpr std::string_view kOperatorTokenMismatchText =
    "operator-token-mismatch: the stored operator token was rejected by the policy service (it may "
    "have been rotated \u2014 re-fetch it from the runtime or paste the current token)";

class ServiceError {
public:
    // A default-constructed error is InvalidInput with an empty text; prefer the named constructors.
    ServiceError() = default;

    static ServiceError invalid_input(std::string text);
    // `operation` is a fixed operation name, e.g. "tunnel".
    static ServiceError unsupported_operation(std::string operation);
    // `start_message` is the whole message text of the start's error (service_error_text of it).
    static ServiceError stop_succeeded_start_failed(std::string start_message);
    static ServiceError service_unavailable(std::string text);
    static ServiceError service_rejected(std::string text);
    static ServiceError protocol(std::string text);
    static ServiceError no_viewer_port();
    static ServiceError no_terminal_port();
    static ServiceError silo_not_running(std::string silo_id);
    static ServiceError silo_not_found(std::string silo_id);
    static ServiceError wsl_unavailable(std::string text);
    static ServiceError wsl_start_failed(std::string text);
    static ServiceError token_store(std::string text);
    static ServiceError operator_token_missing();
    static ServiceError operator_token_mismatch();
    static ServiceError setup(std::string text);

    ServiceErrorKind kind() const noexcept { return kind_; }
    // The payload as stored; empty for the kinds that carry none.
    const std::string& text() const noexcept { return text_; }
    // Whether this kind carries a payload text.
    bool has_payload() const noexcept;

    friend bool operator==(const ServiceError&, const ServiceError&) = default;

private:
    ServiceError(ServiceErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    ServiceErrorKind kind_ = ServiceErrorKind::InvalidInput;
    std::string text_;
};

// The kind's name as written in code, e.g. "SiloNotFound".
std::string_view service_error_kind_name(ServiceErrorKind kind) noexcept;

// The operator-facing message: the kind's template with the payload copied in unchanged.
std::string service_error_text(const ServiceError& err);

// Diagnostic form for internal failures only: `SiloNotFound("alpha")`, or the bare name for kinds
// without a payload.
std::string service_error_debug(const ServiceError& err);

// The kind name of an I/O error as the stores' messages show it in parentheses, e.g. "NotFound",
// "StorageFull"; "Other" for what has no kind of its own.
std::string io_error_kind_name(std::error_code ec);

template <class T>
using ServiceResult = Expected<T, ServiceError>;
using ServiceStatus = Expected<void, ServiceError>;

}  // namespace qv
