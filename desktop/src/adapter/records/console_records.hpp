// Red-team status (read and written) and the console's written-only result records.
//
//   auto st = qv::read_json_document<qv::RedTeamStatus>(text);
//   std::string doc = qv::serialize_red_team_status(*st);    // finished_at/detail null when unset
//   qv::serialize_image_status(row, out);                    // optional keys left out when unset
//   std::string ev = qv::serialize_image_progress_event(e);  // payload of "silo-image-progress"
// Lists: qv::to_json(std::vector<RuntimeEntry>{...}) / qv::to_json(std::vector<ImageStatus>{...}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/records/json_record.hpp"
#include "adapter/records/manifest_records.hpp"
#include "adapter/records/string_map.hpp"

namespace qv {

// Result of a red-team run as plain text fields; nothing here checks `state` against a list of
// known values.
struct RedTeamStatus {
    std::string state;  // required
    std::optional<std::string> finished_at;
    std::optional<std::string> detail;

    // Compares member by member. An unset optional differs from one that holds an empty string.
    friend bool operator==(const RedTeamStatus&, const RedTeamStatus&) = default;
};

// None of the fields is optional, so one that was never filled in is written as an empty string or
// false, not left out or null.
struct RuntimeEntry {
    std::string id;
    std::string address;
    std::string name;
    std::string fingerprint;
    bool active = false;
    // Kept as text; it is neither parsed nor checked here.
    std::string paired_at;

    friend bool operator==(const RuntimeEntry&, const RuntimeEntry&) = default;
};

// Exists only to give the entry its outer "runtime" key; it holds its own copy.
struct AddRuntimeResult {
    RuntimeEntry runtime;

    friend bool operator==(const AddRuntimeResult&, const AddRuntimeResult&) = default;
};

struct PairTestResult {
    bool ok = false;

    friend bool operator==(const PairTestResult&, const PairTestResult&) = default;
};

// Used inside ImageStatus. ImageProgressEvent carries the same two numbers directly, as optionals,
// because an event may have none.
struct DownloadProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;

    friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

struct ImageStatus {
    std::string name;
    std::string image;
    std::uint64_t size_bytes = 0;
    std::string state;  // "present", "downloading", "error" or "missing"
    // Unset means no "progress" key. A set value of 0 and 0 is still written, so leave it unset
    // when there is no progress to show.
    std::optional<DownloadProgress> progress;
    std::optional<std::string> image_version;
    std::optional<StringMap> details;  // written in ascending key order
    // An empty list counts as set and differs from no list at all, both in comparison and in the
    // written row.
    std::optional<std::vector<ManifestVariable>> variables;

    friend bool operator==(const ImageStatus&, const ImageStatus&) = default;
};

// Nothing ties `done` to `error` or to the numbers; whoever fills in the event must keep them
// consistent.
struct ImageProgressEvent {
    std::string name;
    std::string phase;  // "download", "verify" or "load"
    std::optional<std::uint64_t> received;
    std::optional<std::uint64_t> total;
    bool done = false;
    std::optional<std::string> error;

    friend bool operator==(const ImageProgressEvent&, const ImageProgressEvent&) = default;
};

// A new record needs a declaration here as well as a field table and a codec line in the source
// file. Nested records need their own codec too, as RuntimeEntry and DownloadProgress have.
QV_DECLARE_JSON_CODEC(RedTeamStatus);
QV_DECLARE_JSON_CODEC(RuntimeEntry);
QV_DECLARE_JSON_CODEC(AddRuntimeResult);
QV_DECLARE_JSON_CODEC(PairTestResult);
QV_DECLARE_JSON_CODEC(DownloadProgress);
QV_DECLARE_JSON_CODEC(ImageStatus);
QV_DECLARE_JSON_CODEC(ImageProgressEvent);

std::string serialize_red_team_status(const RedTeamStatus& s);
void serialize_runtime_entry(const RuntimeEntry& e, std::string& out);
std::string serialize_add_runtime_result(const RuntimeEntry& e);
std::string serialize_pair_test_result(bool ok);
void serialize_image_status(const ImageStatus& s, std::string& out);
void serialize_download_progress(const DownloadProgress& p, std::string& out);
std::string serialize_image_progress_event(const ImageProgressEvent& e);

}  // namespace qv
