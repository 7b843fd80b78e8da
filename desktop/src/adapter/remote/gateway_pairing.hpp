// Pairing with a gateway and testing a pairing. Both block the calling thread for their exchanges
// (bounded by the gateway client's time-outs).
//
//   auto paired = qv::remote::pair_runtime(store, "10.0.0.5:18090", "8 groups of 4 hex", "H4TV8RN6C");
//   auto answers = qv::remote::test_paired_runtime(store, paired->id);   // true, or false when down
//
// pair_runtime checks the three inputs, refuses a gateway already paired (same address text and
// fingerprint), protects the device key and takes the paired-runtime store's lock (at most 5 s), all
// before anything is sent (a locked keyring or a busy store spends no code); then it asks the
// gateway over the pin-only configuration, checks the answer against the pin and the local key,
// stores the runtime with the key in the form protected before and lets go of the lock, and probes
// it over mutual TLS, removing it again when the probe fails. Once the gateway has said yes the code
// is spent: every later failure ends with kSpentCodeAdvice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/remote_records.hpp"
#include "adapter/records/service_error.hpp"
#include "fault.hpp"
#include "pairing.hpp"

namespace qv::remote {

inline constexpr std::size_t kMaxPairRequestBytes = 131072;
inline constexpr std::string_view kDefaultDeviceName = "quarnvale-desktop";
inline constexpr std::string_view kSpentCodeAdvice = "; the pairing code is used up: pair again with a new code from the gateway";

ServiceResult<StoredRuntime> pair_runtime(const std::filesystem::path& store, std::string_view address,
                                          std::string_view fingerprint, std::string_view code);

// The address rule: host:port, the host 1 to 253 of A-Z a-z 0-9 '-' '.', the port 1 to 65535 in
// decimal (one leading '+' and leading zeros allowed).
ServiceStatus check_gateway_address(std::string_view address);

// One exchange with the gateway over the pin-only configuration. `code_spent`, when given, says
// whether the gateway answered with a success status, which it gives only once it has taken the
// code (also when the answer then fails to arrive whole or to read).
ServiceResult<PairResponse> request_pairing(std::string_view address, std::string_view pin,
                                            const channel::PairRequest& request, bool* code_spent = nullptr);
ServiceStatus validate_pair_response(const PairResponse& answer, std::string_view pin,
                                     std::string_view local_public_key_pem);
// The first certificate of `device_cert_pem`, for client authentication, against the first of `ca_pem`.
ServiceStatus verify_device_certificate(std::string_view ca_pem, std::string_view device_cert_pem);
// The DER bytes of the first CERTIFICATE section.
ServiceResult<std::vector<std::uint8_t>> first_gateway_certificate(std::string_view pem);

// This desktop's name as the gateway will know it, from the first line of /etc/hostname.
std::string device_name();
std::string device_name_from(const std::filesystem::path& hostname_file);
// Of the first `limit` characters, only ASCII letters, digits, '-', '.' and '_', in order.
std::string sanitize_device_name(std::string_view text, std::size_t limit);

// True when the paired runtime answers the status probe, false when the probe fails.
ServiceResult<bool> test_paired_runtime(const std::filesystem::path& store, std::string_view id);

ServiceError pair_shape_error();
ServiceError invalid_device_certificate_error(const channel::ChannelFault& fault);
ServiceError invalid_device_keypair_error(const channel::ChannelFault& fault);
ServiceError malformed_server_fingerprint_error(const channel::ChannelFault& fault);
// `error` of the same kind with kSpentCodeAdvice after its text.
ServiceError with_spent_code_advice(ServiceError error);

}  // namespace qv::remote
