// Operator input rules and CreateSiloSpec, the validated input of a new silo.
//
// Check before any I/O; each check_* returns success or InvalidInput with the rule's fixed message:
//
//   if (auto ok = qv::check_silo_id(id); !ok) return qv::unexpected(ok.error());
//
// Build a spec step by step; the first refusal ends the chain:
//
//   auto spec = qv::CreateSiloSpec::create(image_id)
//       .and_then([&](qv::CreateSiloSpec s) { return std::move(s).with_id(id); })
//       .and_then([&](qv::CreateSiloSpec s) { return std::move(s).with_egress_policy(policy); });
//
// All rules work on bytes of UTF-8 text; every accepted character is ASCII. Lengths are in bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "adapter/records/service_error.hpp"
#include "adapter/records/string_map.hpp"

namespace qv {

inline constexpr std::size_t kMaxIdentifierBytes = 64;
inline constexpr std::size_t kMaxVariableValueBytes = 2048;
inline constexpr std::size_t kMaxSecretValueBytes = 8192;

inline constexpr std::string_view kSiloIdMessage =
    "silo ID must start with a lowercase letter or digit and contain only lowercase letters, digits, "
    "and hyphens (max 64)";
inline constexpr std::string_view kImageIdMessage = "image ID must be a lowercase catalog identifier";
inline constexpr std::string_view kConfigNameMessage = "configuration name must be an upper-case identifier";
inline constexpr std::string_view kEgressPolicyMessage = "default egress policy must be \"allow\" or \"deny\"";

// 1-64 bytes of a-z, 0-9, '-', the first not '-'. The empty id fails.
bool is_valid_silo_id(std::string_view id) noexcept;
// 1-64 bytes of a-z, 0-9, '-', any of them first.
bool is_valid_image_id(std::string_view id) noexcept;
// 1-64 bytes of A-Z, 0-9, '_', any of them first.
bool is_valid_config_name(std::string_view name) noexcept;
// Exactly "allow" or "deny".
bool is_valid_egress_policy(std::string_view policy) noexcept;

ServiceStatus check_silo_id(std::string_view id);
ServiceStatus check_image_id(std::string_view id);
ServiceStatus check_config_name(std::string_view name);
ServiceStatus check_egress_policy(std::string_view policy);
// Name rule, then at most 2048 bytes ("variable {} is too long"), then no NUL
// ("variable {} contains an invalid character"); {} is the name.
ServiceStatus check_variable(std::string_view name, std::string_view value);
// Name rule, then at most 8192 bytes ("secret {} is too long"); any byte, NUL included, is allowed.
ServiceStatus check_secret(std::string_view name, std::string_view value);

class CreateSiloSpec {
public:
    // The builder's first step (`new`): a valid image id gives a spec with an empty id, policy "deny"
    // and no variables or secrets.
    static ServiceResult<CreateSiloSpec> create(std::string_view image_id);

    // Empty keeps the id empty (the runtime picks one); anything else must meet the silo ID rule.
    ServiceResult<CreateSiloSpec> with_id(std::string_view id) &&;
    ServiceResult<CreateSiloSpec> with_egress_policy(std::string_view policy) &&;
    // Replaces a value already stored under the name.
    ServiceResult<CreateSiloSpec> with_variable(std::string_view name, std::string_view value) &&;
    ServiceResult<CreateSiloSpec> with_secret(std::string_view name, std::string_view value) &&;

    const std::string& id() const noexcept { return id_; }
    const std::string& egress_policy() const noexcept { return egress_policy_; }
    const std::string& image_id() const noexcept { return image_id_; }
    const StringMap& variables() const noexcept { return variables_; }
    const StringMap& secrets() const noexcept { return secrets_; }

    // Hands the parts over to whoever builds the request from them; the value is spent afterwards.
    std::string take_id() && { return std::move(id_); }
    StringMap take_variables() && { return std::move(variables_); }
    StringMap take_secrets() && { return std::move(secrets_); }

private:
    CreateSiloSpec() = default;

    std::string id_;
    std::string egress_policy_ = "deny";
    std::string image_id_;
    StringMap variables_;
    StringMap secrets_;
};

}  // namespace qv
