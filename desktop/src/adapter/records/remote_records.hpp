// Records of pairing and of the paired-runtime store: PairResponse, ChannelError (gateway error body),
// FileShape (the whole "remote-runtimes.json") and StoredRuntime (one of its runtimes).
//
//   auto store = qv::read_json_document<qv::FileShape>(file_text);   // {} and [] give "local", no runtimes
//   std::string json = qv::to_json(shape);                           // {"active":..,"runtimes":[..]}
//   auto body = qv::read_json_document<qv::ChannelError>(answer);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/json_record.hpp"

namespace qv {

struct PairResponse {
    std::string server_fingerprint;  // all four required
    std::string ca_pem;
    std::string device_cert_pem;
    std::string device_key_pem;

    friend bool operator==(const PairResponse&, const PairResponse&) = default;
};

struct ChannelError {
    std::string error;  // required; may be empty

    friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

struct StoredRuntime {
    std::string id;  // all eight required
    std::string address;
    std::string name;
    std::string fingerprint;
    std::string ca_pem;
    std::string device_cert_pem;
    std::string device_key_pem;
    std::string created;

    friend bool operator==(const StoredRuntime&, const StoredRuntime&) = default;
};

// "local": the active target of a store without the key "active".
std::string default_active_target();

struct FileShape {
    std::string active = default_active_target();
    std::vector<StoredRuntime> runtimes;

    friend bool operator==(const FileShape&, const FileShape&) = default;
};

enum class StoredRuntimeField { Id, Address, Name, Fingerprint, CaPem, DeviceCertPem, DeviceKeyPem, Created };

// Which field a key names (exact match, case included); nullopt means the key is skipped.
std::optional<StoredRuntimeField> stored_runtime_field(std::string_view key) noexcept;

QV_DECLARE_JSON_CODEC(PairResponse);
QV_DECLARE_JSON_CODEC(ChannelError);
QV_DECLARE_JSON_CODEC(StoredRuntime);
QV_DECLARE_JSON_CODEC(FileShape);

}  // namespace qv
