/*
 * Builds service errors and turns them into text. The named constructors store a kind and, for
 * most kinds, a payload; the text functions then look the kind up in one constant table that holds
 * its name, its message template and whether it has a payload. The table is indexed by the enum
 * value, so its rows must stay in the order of ServiceErrorKind. A separate function names I/O
 * error codes for use in messages.
 */
#include "adapter/records/service_error.hpp"

#include <array>

namespace qv {

namespace {

struct KindInfo {
    std::string_view name;
    std::string_view prefix;  // text before the payload (or the whole fixed text)
    std::string_view suffix;  // text after the payload
    bool payload;
};

// Row order is the enum order. Surplus rows do not compile, but a missing row would leave an empty
// entry at the end and two swapped rows would exchange messages, both without a compile error.
constexpr std::array<KindInfo, kServiceErrorKindCount> kKinds{{
    {"InvalidInput", "invalid input: ", "", true},
    {"UnsupportedOperation", "operation ", " is not supported by the current backend", true},
    {"StopSucceededStartFailed", "silo was stopped, but start failed: ", "", true},
    {"ServiceUnavailable", "service unavailable: ", "", true},
    {"ServiceRejected", "service rejected request: ", "", true},
    {"Protocol", "invalid service response: ", "", true},
    {"NoViewerPort", "silo has no manager-assigned viewer port", "", false},
    {"NoTerminalPort", "silo has no manager-assigned terminal port", "", false},
    {"SiloNotRunning", "silo ", " is not running", true},
    {"SiloNotFound", "silo ", " does not exist", true},
    {"WslUnavailable", "WSL is unavailable: ", "", true},
    {"WslStartFailed", "could not start the WSL runtime: ", "", true},
    {"TokenStore", "could not store the operator token: ", "", true},
    {"OperatorTokenMissing", kOperatorTokenMissingText, "", false},
    {"OperatorTokenMismatch", kOperatorTokenMismatchText, "", false},
    {"Setup", "runtime setup: ", "", true},
}};

// `kind` must be one of the declared enumerators, because the index is not range-checked.
const KindInfo& info(ServiceErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

ServiceError ServiceError::invalid_input(std::string t) { return {ServiceErrorKind::InvalidInput, std::move(t)}; }
ServiceError ServiceError::unsupported_operation(std::string t) {
    return {ServiceErrorKind::UnsupportedOperation, std::move(t)};
}
// The payload is itself a finished message, so prefixes stack up: a start that failed with
// service_unavailable("x") reads "silo was stopped, but start failed: service unavailable: x".
ServiceError ServiceError::stop_succeeded_start_failed(std::string t) {
    return {ServiceErrorKind::StopSucceededStartFailed, std::move(t)};
}
ServiceError ServiceError::service_unavailable(std::string t) {
    return {ServiceErrorKind::ServiceUnavailable, std::move(t)};
}
ServiceError ServiceError::service_rejected(std::string t) { return {ServiceErrorKind::ServiceRejected, std::move(t)}; }
ServiceError ServiceError::protocol(std::string t) { return {ServiceErrorKind::Protocol, std::move(t)}; }
// Kinds without a payload store an empty text, so two such errors of the same kind compare equal.
ServiceError ServiceError::no_viewer_port() { return {ServiceErrorKind::NoViewerPort, {}}; }
ServiceError ServiceError::no_terminal_port() { return {ServiceErrorKind::NoTerminalPort, {}}; }
ServiceError ServiceError::silo_not_running(std::string id) { return {ServiceErrorKind::SiloNotRunning, std::move(id)}; }
ServiceError ServiceError::silo_not_found(std::string id) { return {ServiceErrorKind::SiloNotFound, std::move(id)}; }
ServiceError ServiceError::wsl_unavailable(std::string t) { return {ServiceErrorKind::WslUnavailable, std::move(t)}; }
ServiceError ServiceError::wsl_start_failed(std::string t) { return {ServiceErrorKind::WslStartFailed, std::move(t)}; }
ServiceError ServiceError::token_store(std::string t) { return {ServiceErrorKind::TokenStore, std::move(t)}; }
ServiceError ServiceError::operator_token_missing() { return {ServiceErrorKind::OperatorTokenMissing, {}}; }
ServiceError ServiceError::operator_token_mismatch() { return {ServiceErrorKind::OperatorTokenMismatch, {}}; }
ServiceError ServiceError::setup(std::string t) { return {ServiceErrorKind::Setup, std::move(t)}; }

// Answers by kind and not by content: invalid_input("") still has a payload, though an empty one.
bool ServiceError::has_payload() const noexcept { return info(kind_).payload; }

// The view points at a string literal in the table, so it stays valid after the error is gone.
std::string_view service_error_kind_name(ServiceErrorKind kind) noexcept { return info(kind).name; }

// Joins prefix, payload and suffix: silo_not_found("alpha") gives "silo " + "alpha" + " does not
// exist". The payload is not escaped, so line breaks in it reach the reader.
std::string service_error_text(const ServiceError& err) {
    const KindInfo& k = info(err.kind());
    std::string out;
    // For these kinds the prefix is already the whole message.
    if (!k.payload) return std::string(k.prefix);
    out.reserve(k.prefix.size() + err.text().size() + k.suffix.size());
    out.append(k.prefix).append(err.text()).append(k.suffix);
    return out;
}

std::string service_error_debug(const ServiceError& err) {
    const KindInfo& k = info(err.kind());
    std::string out(k.name);
    if (!k.payload) return out;
    static constexpr char kHex[] = "0123456789abcdef";
    out += "(\"";
    // Unsigned bytes matter here: as a negative char, a byte from 0x80 up would pass the `c <
    // 0x20` test and be escaped, whereas now UTF-8 text is copied intact.
    for (unsigned char c : err.text()) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\")";
    return out;
}

std::string io_error_kind_name(std::error_code ec) {
    // Translates a platform code into its portable errno-style condition where one is known, so
    // the switch need not list system-specific numbers. Codes that stay in another category end as
    // "Other".
    const std::error_condition cond = ec.default_error_condition();
    if (cond.category() != std::generic_category()) return "Other";
    switch (static_cast<std::errc>(cond.value())) {
        case std::errc::no_such_file_or_directory: return "NotFound";
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted: return "PermissionDenied";
        case std::errc::file_exists: return "AlreadyExists";
        case std::errc::is_a_directory: return "IsADirectory";
        case std::errc::not_a_directory: return "NotADirectory";
        case std::errc::no_space_on_device: return "StorageFull";
        case std::errc::read_only_file_system: return "ReadOnlyFilesystem";
        case std::errc::interrupted: return "Interrupted";
        // This is the I/O kind's name and has no link to ServiceErrorKind::InvalidInput.
        case std::errc::invalid_argument: return "InvalidInput";
        case std::errc::timed_out: return "TimedOut";
        case std::errc::resource_unavailable_try_again: return "WouldBlock";
        case std::errc::filename_too_long: return "InvalidFilename";
        case std::errc::too_many_symbolic_link_levels: return "FilesystemLoop";
        case std::errc::directory_not_empty: return "DirectoryNotEmpty";
        case std::errc::cross_device_link: return "CrossesDevices";
        case std::errc::too_many_files_open: return "Uncategorized";
        case std::errc::file_too_large: return "FileTooLarge";
        default: return "Other";
    }
}

}  // namespace qv
