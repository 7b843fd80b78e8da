/*
 * Checks reading and writing of red-team status, remote pairing and image manifest records, mostly
 * through tables given to run_record_cases. A table row is a document followed by its expected
 * error, or by an empty error and the JSON that should be written back. The rows cover defaults,
 * nulls, unknown and duplicate keys, and the array form of a record. Separate checks cover the key
 * lookup functions, the default target and direct calls to serializers, which the tables don't
 * reach.
 */
#include "adapter/records/console_records.hpp"
#include "adapter/records/manifest_records.hpp"
#include "adapter/records/remote_records.hpp"

#include <gtest/gtest.h>

#include "record_case.hpp"

namespace qv {
namespace {

using testing::RecordCase;
using testing::run_record_cases;

// Only state is required. The other two fields read as null when absent and are still written as
// null, so the output has all three keys whatever the input held. Unknown keys such as "x" are
// skipped and do not come back on writing.
TEST(RedTeamStatusRecord, ReadsAndWrites) {
    // Columns follow the place where the problem is noticed. A duplicate is reported at the end of
    // the second key, column 20 for the repeated "state", before its value is read. A missing
    // field is reported just before the closing brace, column 13 in a document of 14 characters.
    run_record_cases<RedTeamStatus>({
        {R"({"state":"idle"})", "", R"({"state":"idle","finished_at":null,"detail":null})"},
        {R"({"state":"passed","finished_at":"t","detail":"ok","x":[1]})", "",
         R"({"state":"passed","finished_at":"t","detail":"ok"})"},
        {R"({"state":"idle","finished_at":null})", "", R"({"state":"idle","finished_at":null,"detail":null})"},
        {R"({"state":"idle","finished_at":5})", "invalid type: integer `5`, expected a string at line 1 column 31"},
        {R"({"state":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"detail":"d"})", "missing field `state` at line 1 column 13"},
        {R"({"state":"a","state":"a"})", "duplicate field `state` at line 1 column 20"},
        {R"({"state":"a","detail":"x","detail":"y"})", "duplicate field `detail` at line 1 column 34"},
        {R"(["idle"])", "", R"({"state":"idle","finished_at":null,"detail":null})"},
        {R"(["idle",null,"d"])", "", R"({"state":"idle","finished_at":null,"detail":"d"})"},
        {"[]", "invalid length 0, expected struct RedTeamStatus with 3 elements at line 1 column 1"},
        {R"(["a","b","c","d"])", "trailing characters at line 1 column 14"},
        {R"("idle")", "invalid type: string \"idle\", expected struct RedTeamStatus at line 1 column 6"},
    });
    RedTeamStatus s{"failed", "t", std::nullopt};
    EXPECT_EQ(serialize_red_team_status(s), R"({"state":"failed","finished_at":"t","detail":null})");
}

// Holds all eight fields in written order, so it can be expected output as well as input. It is
// 157 characters long, and the column 180 expected below depends on that: 13 before it, 157, then
// 10 up to the end of the incomplete second entry.
const std::string kRuntime =
    R"({"id":"ab12","address":"gw:7443","name":"lab","fingerprint":"fp","ca_pem":"CA","device_cert_pem":"DC",)"
    R"("device_key_pem":"DK","created":"2026-01-01T00:00:00Z"})";

// All four fields are required, and an unknown key is ignored even when its value is an object.
// For [1] the wrong element type is reported rather than the short length, because the first
// element already fails.
TEST(RemoteRecords, PairResponseAndChannelError) {
    run_record_cases<PairResponse>({
        {R"({"server_fingerprint":"f","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k","extra":{}})", "",
         R"({"server_fingerprint":"f","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"})"},
        {R"({"server_fingerprint":"f","ca_pem":"c","device_cert_pem":"d"})",
         "missing field `device_key_pem` at line 1 column 60"},
        {R"(["f","c","d"])", "invalid length 3, expected struct PairResponse with 4 elements at line 1 column 12"},
        {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
    });
    // An empty error text is a valid value, while null or a missing key is not. With a single
    // field, the length message uses the singular "1 element".
    run_record_cases<ChannelError>({
        {R"({"error":""})", "", R"({"error":""})"},
        {R"({"error":"pairing code expired","code":7})", "", R"({"error":"pairing code expired"})"},
        {R"({"error":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"message":"x"})", "missing field `error` at line 1 column 14"},
        {"[]", "invalid length 0, expected struct ChannelError with 1 element at line 1 column 1"},
        {R"(["x"])", "", R"({"error":"x"})"},
        {R"(["x","y"])", "trailing characters at line 1 column 6"},
    });
}

// Both fields have defaults, so {} and [] read as the local target with no runtimes. Null does not
// stand for a default and is refused for either field. Reading does not check active against the
// list: "remote:ab12" is accepted with no runtimes, and so is "not-checked".
TEST(RemoteRecords, FileShapeAndStoredRuntime) {
    run_record_cases<FileShape>({
        {"{}", "", R"({"active":"local","runtimes":[]})"},
        {"[]", "", R"({"active":"local","runtimes":[]})"},
        {R"(["remote:ab12"])", "", R"({"active":"remote:ab12","runtimes":[]})"},
        {R"({"active":null})", "invalid type: null, expected a string at line 1 column 14"},
        {R"({"runtimes":null})", "invalid type: null, expected a sequence at line 1 column 16"},
        {R"(["local",[],1])", "trailing characters at line 1 column 13"},
        {R"({"active":"remote:ab12","runtimes":[)" + kRuntime + "]}", "",
         R"({"active":"remote:ab12","runtimes":[)" + kRuntime + "]}"},
        {R"({"runtimes":[)" + kRuntime + R"(,{"id":"x"}]})", "missing field `address` at line 1 column 180"},
        {R"({"active":"not-checked","runtimes":[["1","a","n","f","c","d","k","t"]]})", "",
         R"({"active":"not-checked","runtimes":[{"id":"1","address":"a","name":"n","fingerprint":"f","ca_pem":"c",)"
         R"("device_cert_pem":"d","device_key_pem":"k","created":"t"}]})"},
    });
    // Unlike the file around it, a stored runtime has no defaults: leaving out any one of the
    // tested fields fails. "ID" beside "id" is no duplicate, since keys differ by case and the
    // first is skipped as unknown. That row gives no expected output, so it checks just the read
    // and the round trip.
    run_record_cases<StoredRuntime>({
        {R"({"id":"1","address":"a","name":"n","fingerprint":"f","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"})",
         "missing field `created` at line 1 column 108"},
        {R"({"address":"a","name":"n","fingerprint":"f","ca_pem":"c","device_cert_pem":"d","device_key_pem":"k"})",
         "missing field `id` at line 1 column 99"},
        {R"({"ID":"1","id":"1","address":"a","name":"n","fingerprint":"f","ca_pem":"c","device_cert_pem":"d",)"
         R"("device_key_pem":"k","created":"t"})",
         ""},
        {R"(["1","a","n","f","c","d","k"])", "invalid length 7, expected struct StoredRuntime with 8 elements at line 1 column 28"},
    });
    EXPECT_EQ(default_active_target(), "local");
    // Lookup is exact, so a capital letter, a trailing space or an empty key gives no field
    // instead of the nearest match.
    const std::vector<std::pair<std::string, std::optional<StoredRuntimeField>>> keys = {
        {"id", StoredRuntimeField::Id},
        {"address", StoredRuntimeField::Address},
        {"name", StoredRuntimeField::Name},
        {"fingerprint", StoredRuntimeField::Fingerprint},
        {"ca_pem", StoredRuntimeField::CaPem},
        {"device_cert_pem", StoredRuntimeField::DeviceCertPem},
        {"device_key_pem", StoredRuntimeField::DeviceKeyPem},
        {"created", StoredRuntimeField::Created},
        {"Id", std::nullopt},
        {"created ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [key, field] : keys) EXPECT_EQ(stored_runtime_field(key), field) << key;
}

// The size can be read under two spellings but is written as sizeBytes. Both spellings fill one
// field, so using both in a document is a duplicate even when the values agree, and the error
// names sizeBytes whichever came second.
TEST(ManifestRecords, ManifestFile) {
    // Optional fields given as null count as unset and are dropped on writing, while an empty
    // details or variables value is kept. Repeated keys inside details are allowed, unlike
    // repeated record fields: the last value wins, so "k" ends as "2", and the output is sorted
    // with "a" first. A negative size is a value error, but 1.5 is a type error.
    run_record_cases<ManifestFile>({
        {R"({"file":"a.tar","sha256":"00"})", "", R"({"file":"a.tar","sha256":"00"})"},
        {R"({"file":"a.tar","sha256":"00","size_bytes":123})", "", R"({"file":"a.tar","sha256":"00","sizeBytes":123})"},
        {R"({"file":"a.tar","sha256":"00","sizeBytes":123})", "", R"({"file":"a.tar","sha256":"00","sizeBytes":123})"},
        {R"({"file":"a.tar","sha256":"00","sizeBytes":1,"size_bytes":1})",
         "duplicate field `sizeBytes` at line 1 column 56"},
        {R"({"file":"a.tar","sha256":"00","size_bytes":1,"sizeBytes":1})",
         "duplicate field `sizeBytes` at line 1 column 56"},
        {R"({"file":"a.tar","sha256":"00","SizeBytes":1})", "", R"({"file":"a.tar","sha256":"00"})"},
        {R"({"file":"a.tar","sha256":"00","sizeBytes":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 44"},
        {R"({"file":"a.tar","sha256":"00","sizeBytes":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 45"},
        {R"({"file":"a.tar","sha256":"00","sizeBytes":null,"role":null,"image":null,"details":null,"variables":null})",
         "", R"({"file":"a.tar","sha256":"00"})"},
        {R"({"file":"a.tar","sha256":"00","details":{"k":"1","k":"2","a":"0"}})", "",
         R"({"file":"a.tar","sha256":"00","details":{"a":"0","k":"2"}})"},
        {R"({"file":"a.tar","sha256":"00","details":{"k":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 46"},
        {R"({"file":"a.tar","sha256":"00","details":{},"variables":[]})", "",
         R"({"file":"a.tar","sha256":"00","details":{},"variables":[]})"},
        {R"({"file":"a.tar","sha256":"00","variables":[{"name":"K","label":"L","kind":"secret"},["N","M","text","p"]]})",
         "",
         R"({"file":"a.tar","sha256":"00","variables":[{"name":"K","label":"L","kind":"secret"},)"
         R"({"name":"N","label":"M","kind":"text","placeholder":"p"}]})"},
        {R"({"file":"a.tar","sha256":"00","variables":[["N","M"]]})",
         "invalid length 2, expected struct ManifestVariable with 4 elements at line 1 column 51"},
        {R"({"file":"a.tar"})", "missing field `sha256` at line 1 column 15"},
        {R"({"sha256":"00"})", "missing field `file` at line 1 column 14"},
        {R"(["a.tar","00"])", "", R"({"file":"a.tar","sha256":"00"})"},
        {R"(["a.tar"])", "invalid length 1, expected struct ManifestFile with 7 elements at line 1 column 8"},
        {R"(["a.tar","00","base","img",5,{"x":"y"},[]])", "",
         R"({"file":"a.tar","sha256":"00","role":"base","image":"img","sizeBytes":5,"details":{"x":"y"},"variables":[]})"},
        {R"(["a.tar","00",null,null,null,null,null,null])", "trailing characters at line 1 column 40"},
    });
    // Two keys map to SizeBytes; that shared result is what lets the reader see the second
    // spelling as a duplicate.
    const std::vector<std::pair<std::string, std::optional<ManifestFileField>>> keys = {
        {"file", ManifestFileField::File},           {"sha256", ManifestFileField::Sha256},
        {"role", ManifestFileField::Role},           {"image", ManifestFileField::Image},
        {"sizeBytes", ManifestFileField::SizeBytes}, {"size_bytes", ManifestFileField::SizeBytes},
        {"details", ManifestFileField::Details},     {"variables", ManifestFileField::Variables},
        {"SizeBytes", std::nullopt},                 {"size", std::nullopt},
    };
    for (const auto& [key, field] : keys) EXPECT_EQ(manifest_file_field(key), field) << key;
}

TEST(ManifestRecords, ManifestVariableAndDocument) {
    // A null placeholder is the same as none and loses its key, but an empty string is a real
    // value and is written back.
    run_record_cases<ManifestVariable>({
        {R"(["N","L","text"])", "", R"({"name":"N","label":"L","kind":"text"})"},
        {R"(["N","L"])", "invalid length 2, expected struct ManifestVariable with 4 elements at line 1 column 8"},
        {R"({"name":"N","label":"L","kind":"text","placeholder":null})", "", R"({"name":"N","label":"L","kind":"text"})"},
        {R"({"name":"N","label":"L","kind":"text","placeholder":""})", "",
         R"({"name":"N","label":"L","kind":"text","placeholder":""})"},
    });
    // Here files is the one required field. An unset generated is written as null, whereas a
    // manifest file drops its unset keys. An error deep inside keeps its own position: the missing
    // label is reported at column 59, where the inner variable object ends, not at the end of the
    // document.
    run_record_cases<ImageManifest>({
        {R"({"files":[]})", "", R"({"version":"","imageVersion":"","generated":null,"files":[]})"},
        {R"({"version":"1","imageVersion":"2026.1","generated":"t","files":[{"file":"a","sha256":"b","sizeBytes":9}]})",
         "",
         R"({"version":"1","imageVersion":"2026.1","generated":"t","files":[{"file":"a","sha256":"b","sizeBytes":9}]})"},
        {R"({"version":"1"})", "missing field `files` at line 1 column 14"},
        {R"({"files":[{"file":"a","sha256":"b","variables":[{"name":"N"}]}]})",
         "missing field `label` at line 1 column 59"},
        {R"(["1","2",null])", "invalid length 3, expected struct ImageManifest with 4 elements at line 1 column 13"},
    });
    // The serializer appends to the string and adds no separator, so two calls leave two objects
    // side by side, which is not one valid JSON document. A caller building a list has to write
    // the brackets and commas, and one reusing the string has to clear it first.
    std::string out;
    serialize_manifest_variable(ManifestVariable{"N", "L", "secret", std::nullopt}, out);
    serialize_manifest_variable(ManifestVariable{"M", "L", "text", "x"}, out);
    EXPECT_EQ(out, R"({"name":"N","label":"L","kind":"secret"}{"name":"M","label":"L","kind":"text","placeholder":"x"})");
}

}  // namespace
}  // namespace qv
