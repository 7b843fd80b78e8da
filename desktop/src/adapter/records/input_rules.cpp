/*
 * Decides whether operator text is acceptable and builds a CreateSiloSpec from text that passed.
 * The is_valid_* predicates hold the rules, the check_* functions turn a false answer into an
 * invalid-input error, and each builder step runs its check before it stores anything. The steps
 * consume the spec they are called on: it travels by move from one result to the next, and a
 * refusal returns the error in its place.
 */
#include "adapter/records/input_rules.hpp"

namespace qv {

namespace {

bool lower_digit_or_hyphen(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool upper_digit_or_underscore(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Bounds the length, then tests the bytes one by one. Refusing the empty string here is what lets
// is_valid_silo_id call front(), which needs at least one byte; the && there keeps that order. 64
// bytes pass, 65 fail.
template <class Pred>
bool all_of_bounded(std::string_view s, Pred pred) {
    if (s.empty() || s.size() > kMaxIdentifierBytes) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

ServiceStatus refuse(std::string_view message) { return unexpected(ServiceError::invalid_input(std::string(message))); }

std::string named(std::string_view before, std::string_view name, std::string_view after) {
    std::string s;
    s.reserve(before.size() + name.size() + after.size());
    s.append(before).append(name).append(after);
    return s;
}

}  // namespace

bool is_valid_silo_id(std::string_view id) noexcept {
    return all_of_bounded(id, lower_digit_or_hyphen) && id.front() != '-';
}
bool is_valid_image_id(std::string_view id) noexcept { return all_of_bounded(id, lower_digit_or_hyphen); }
bool is_valid_config_name(std::string_view name) noexcept { return all_of_bounded(name, upper_digit_or_underscore); }
bool is_valid_egress_policy(std::string_view p) noexcept { return p == "allow" || p == "deny"; }

ServiceStatus check_silo_id(std::string_view id) {
    if (!is_valid_silo_id(id)) return refuse(kSiloIdMessage);
    return {};
}
ServiceStatus check_image_id(std::string_view id) {
    if (!is_valid_image_id(id)) return refuse(kImageIdMessage);
    return {};
}
ServiceStatus check_config_name(std::string_view name) {
    if (!is_valid_config_name(name)) return refuse(kConfigNameMessage);
    return {};
}
ServiceStatus check_egress_policy(std::string_view policy) {
    if (!is_valid_egress_policy(policy)) return refuse(kEgressPolicyMessage);
    return {};
}
ServiceStatus check_variable(std::string_view name, std::string_view value) {
    // The name comes first because the later messages quote it: by then it is known to be 1 to 64
    // bytes of A-Z, 0-9 and underscore.
    if (auto ok = check_config_name(name); !ok) return ok;
    if (value.size() > kMaxVariableValueBytes) return refuse(named("variable ", name, " is too long"));
    if (value.find('\0') != std::string_view::npos)
        return refuse(named("variable ", name, " contains an invalid character"));
    return {};
}
ServiceStatus check_secret(std::string_view name, std::string_view value) {
    if (auto ok = check_config_name(name); !ok) return ok;
    if (value.size() > kMaxSecretValueBytes) return refuse(named("secret ", name, " is too long"));
    return {};
}

ServiceResult<CreateSiloSpec> CreateSiloSpec::create(std::string_view image_id) {
    if (auto ok = check_image_id(image_id); !ok) return unexpected(std::move(ok).error());
    CreateSiloSpec spec;
    spec.image_id_ = std::string(image_id);
    return spec;
}

ServiceResult<CreateSiloSpec> CreateSiloSpec::with_id(std::string_view id) && {
    // An empty id skips the rule, since check_silo_id would refuse it, and is stored as it is,
    // clearing an id set by an earlier step.
    if (!id.empty()) {
        if (auto ok = check_silo_id(id); !ok) return unexpected(std::move(ok).error());
    }
    id_ = std::string(id);
    // *this is an lvalue even in a && method, so without std::move the strings and maps would be
    // copied into the result.
    return std::move(*this);
}

ServiceResult<CreateSiloSpec> CreateSiloSpec::with_egress_policy(std::string_view policy) && {
    if (auto ok = check_egress_policy(policy); !ok) return unexpected(std::move(ok).error());
    egress_policy_ = std::string(policy);
    return std::move(*this);
}

ServiceResult<CreateSiloSpec> CreateSiloSpec::with_variable(std::string_view name, std::string_view value) && {
    if (auto ok = check_variable(name, value); !ok) return unexpected(std::move(ok).error());
    // insert_or_assign overwrites, so of two calls with the same name the later value wins; plain
    // insert would keep the earlier one.
    variables_.insert_or_assign(std::string(name), std::string(value));
    return std::move(*this);
}

ServiceResult<CreateSiloSpec> CreateSiloSpec::with_secret(std::string_view name, std::string_view value) && {
    if (auto ok = check_secret(name, value); !ok) return unexpected(std::move(ok).error());
    secrets_.insert_or_assign(std::string(name), std::string(value));
    return std::move(*this);
}

}  // namespace qv
