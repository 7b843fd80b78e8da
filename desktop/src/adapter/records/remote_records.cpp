/*
 * Describes the pairing and paired-runtime records as field tables, which the codecs at the end
 * pass to the shared JSON routines for both reading and writing. FileShape is the outermost record
 * and holds a list of StoredRuntime. StoredRuntime finds its fields through a matcher of its own,
 * which ties its table to the StoredRuntimeField enum.
 */
#include "adapter/records/remote_records.hpp"

namespace qv {

namespace {

using F = FieldUse;

constexpr FieldDef<PairResponse> kPairResponseFields[] = {
    field<&PairResponse::server_fingerprint>("server_fingerprint", F::Required),
    field<&PairResponse::ca_pem>("ca_pem", F::Required),
    field<&PairResponse::device_cert_pem>("device_cert_pem", F::Required),
    field<&PairResponse::device_key_pem>("device_key_pem", F::Required),
};
// The count in the second text is typed by hand and has to follow the number of rows in the table.
constexpr RecordDef<PairResponse> kPairResponse{"struct PairResponse", "struct PairResponse with 4 elements",
                                                kPairResponseFields};

constexpr FieldDef<ChannelError> kChannelErrorFields[] = {
    field<&ChannelError::error>("error", F::Required),
};
constexpr RecordDef<ChannelError> kChannelError{"struct ChannelError", "struct ChannelError with 1 element",
                                                kChannelErrorFields};

// Indexes follow StoredRuntimeField.
constexpr FieldDef<StoredRuntime> kStoredRuntimeFields[] = {
    field<&StoredRuntime::id>("id", F::Required),
    field<&StoredRuntime::address>("address", F::Required),
    field<&StoredRuntime::name>("name", F::Required),
    field<&StoredRuntime::fingerprint>("fingerprint", F::Required),
    field<&StoredRuntime::ca_pem>("ca_pem", F::Required),
    field<&StoredRuntime::device_cert_pem>("device_cert_pem", F::Required),
    field<&StoredRuntime::device_key_pem>("device_key_pem", F::Required),
    field<&StoredRuntime::created>("created", F::Required),
};

// Gives the row index in kStoredRuntimeFields for a key, or -1 when the key names no field. For
// example "ca_pem" gives CaPem, whose value is 4, and row 4 counted from zero is the ca_pem row.
// Inserting an enumerator without a row at the same place would send values into the wrong
// members.
int match_stored_runtime(std::string_view key) {
    const auto f = stored_runtime_field(key);
    return f ? static_cast<int>(*f) : -1;
}

constexpr RecordDef<StoredRuntime> kStoredRuntime{"struct StoredRuntime", "struct StoredRuntime with 8 elements",
                                                  kStoredRuntimeFields, &match_stored_runtime};

// Neither key is required, so a store may lack both; it then has "local" as its active target and
// no runtimes.
constexpr FieldDef<FileShape> kFileShapeFields[] = {
    field<&FileShape::active>("active"),
    field<&FileShape::runtimes>("runtimes"),
};
// No field is required, so no array is too short and the array text is never used.
constexpr RecordDef<FileShape> kFileShape{"struct FileShape", "struct FileShape with 2 elements", kFileShapeFields};

}  // namespace

// Also the member initializer of FileShape::active, so a newly built FileShape starts with this
// target. Changing the text changes the meaning of stores without an "active" key, while stores
// that already spell out "local" keep the old word.
std::string default_active_target() { return "local"; }

// The results serve as row numbers through match_stored_runtime, so a new field needs an
// enumerator, a comparison here and a table row, the last in the enumerator's position.
std::optional<StoredRuntimeField> stored_runtime_field(std::string_view key) noexcept {
    if (key == "id") return StoredRuntimeField::Id;
    if (key == "address") return StoredRuntimeField::Address;
    if (key == "name") return StoredRuntimeField::Name;
    if (key == "fingerprint") return StoredRuntimeField::Fingerprint;
    if (key == "ca_pem") return StoredRuntimeField::CaPem;
    if (key == "device_cert_pem") return StoredRuntimeField::DeviceCertPem;
    if (key == "device_key_pem") return StoredRuntimeField::DeviceKeyPem;
    if (key == "created") return StoredRuntimeField::Created;
    return std::nullopt;
}

bool JsonCodec<PairResponse>::read(JsonReader& r, PairResponse& v) { return read_record(r, v, kPairResponse); }
void JsonCodec<PairResponse>::write(JsonWriter& w, const PairResponse& v) { write_record(w, v, kPairResponse); }
bool JsonCodec<ChannelError>::read(JsonReader& r, ChannelError& v) { return read_record(r, v, kChannelError); }
void JsonCodec<ChannelError>::write(JsonWriter& w, const ChannelError& v) { write_record(w, v, kChannelError); }
bool JsonCodec<StoredRuntime>::read(JsonReader& r, StoredRuntime& v) { return read_record(r, v, kStoredRuntime); }
void JsonCodec<StoredRuntime>::write(JsonWriter& w, const StoredRuntime& v) { write_record(w, v, kStoredRuntime); }
bool JsonCodec<FileShape>::read(JsonReader& r, FileShape& v) { return read_record(r, v, kFileShape); }
void JsonCodec<FileShape>::write(JsonWriter& w, const FileShape& v) { write_record(w, v, kFileShape); }

}  // namespace qv
