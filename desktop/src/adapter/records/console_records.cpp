/*
 * Maps the console's records to JSON and back by means of constant tables, one per record, that
 * pair each member with its key and say how it is read and written. A RecordDef joins a table to
 * the texts that describe the record. The JsonCodec members made by the macro hand that definition
 * to read_record and write_record, so the tables alone decide the JSON shape. The serialize
 * functions at the end are thin entries that reach the same codecs through to_json and write_json.
 */
#include "adapter/records/console_records.hpp"

namespace qv {

namespace {

using F = FieldUse;
using W = FieldWrite;

// Only `state` must be present when read. The other two lack W::OmitUnset, so their keys are still
// written when they hold nothing.
constexpr FieldDef<RedTeamStatus> kRedTeamStatusFields[] = {
    field<&RedTeamStatus::state>("state", F::Required),
    field<&RedTeamStatus::finished_at>("finished_at"),
    field<&RedTeamStatus::detail>("detail"),
};
// The element count in the second text is typed by hand: three rows above, "3 elements" here.
// Adding or removing a row means changing the text too, in this and the other definitions.
constexpr RecordDef<RedTeamStatus> kRedTeamStatus{"struct RedTeamStatus", "struct RedTeamStatus with 3 elements",
                                                  kRedTeamStatusFields};

// The remaining records are written only; their readers exist for tests and take every key as required.
constexpr FieldDef<RuntimeEntry> kRuntimeEntryFields[] = {
    field<&RuntimeEntry::id>("id", F::Required),
    field<&RuntimeEntry::address>("address", F::Required),
    field<&RuntimeEntry::name>("name", F::Required),
    field<&RuntimeEntry::fingerprint>("fingerprint", F::Required),
    field<&RuntimeEntry::active>("active", F::Required),
    field<&RuntimeEntry::paired_at>("paired_at", F::Required),
};
constexpr RecordDef<RuntimeEntry> kRuntimeEntry{"struct RuntimeEntry", "struct RuntimeEntry with 6 elements",
                                                kRuntimeEntryFields};

// The entry sits one level down, under "runtime", and goes through RuntimeEntry's own codec; a new
// field there shows up here without a change to this table.
constexpr FieldDef<AddRuntimeResult> kAddRuntimeResultFields[] = {
    field<&AddRuntimeResult::runtime>("runtime", F::Required),
};
constexpr RecordDef<AddRuntimeResult> kAddRuntimeResult{"struct AddRuntimeResult",
                                                        "struct AddRuntimeResult with 1 element",
                                                        kAddRuntimeResultFields};

constexpr FieldDef<PairTestResult> kPairTestResultFields[] = {
    field<&PairTestResult::ok>("ok", F::Required),
};
constexpr RecordDef<PairTestResult> kPairTestResult{"struct PairTestResult", "struct PairTestResult with 1 element",
                                                    kPairTestResultFields};

// Both keys are required, so a progress object with only one of the numbers is refused on reading.
constexpr FieldDef<DownloadProgress> kDownloadProgressFields[] = {
    field<&DownloadProgress::received>("received", F::Required),
    field<&DownloadProgress::total>("total", F::Required),
};
constexpr RecordDef<DownloadProgress> kDownloadProgress{"struct DownloadProgress",
                                                        "struct DownloadProgress with 2 elements",
                                                        kDownloadProgressFields};

// The last four rows pair F::Default with W::OmitUnset, and the two belong together: the writer
// leaves out an unset key, so a reader that required it would refuse a row this code had just
// written. A row with none of them set has just the first four keys.
constexpr FieldDef<ImageStatus> kImageStatusFields[] = {
    field<&ImageStatus::name>("name", F::Required),
    field<&ImageStatus::image>("image", F::Required),
    field<&ImageStatus::size_bytes>("size_bytes", F::Required),
    field<&ImageStatus::state>("state", F::Required),
    field<&ImageStatus::progress>("progress", F::Default, W::OmitUnset),
    field<&ImageStatus::image_version>("image_version", F::Default, W::OmitUnset),
    field<&ImageStatus::details>("details", F::Default, W::OmitUnset),
    field<&ImageStatus::variables>("variables", F::Default, W::OmitUnset),
};
constexpr RecordDef<ImageStatus> kImageStatus{"struct ImageStatus", "struct ImageStatus with 8 elements",
                                              kImageStatusFields};

// `received` and `total` vanish when unset, but `error` has no W::OmitUnset and keeps its key. An
// event with neither number nor error therefore carries name, phase, done and a null error.
constexpr FieldDef<ImageProgressEvent> kImageProgressEventFields[] = {
    field<&ImageProgressEvent::name>("name", F::Required),
    field<&ImageProgressEvent::phase>("phase", F::Required),
    field<&ImageProgressEvent::received>("received", F::Default, W::OmitUnset),
    field<&ImageProgressEvent::total>("total", F::Default, W::OmitUnset),
    field<&ImageProgressEvent::done>("done", F::Required),
    field<&ImageProgressEvent::error>("error"),
};
constexpr RecordDef<ImageProgressEvent> kImageProgressEvent{"struct ImageProgressEvent",
                                                            "struct ImageProgressEvent with 6 elements",
                                                            kImageProgressEventFields};

}  // namespace

// Defines both members of a JsonCodec that the header has declared. It has to be used in this
// source file, since the definitions it names live in the unnamed namespace above.
#define QV_RECORD_CODEC(Type, Def)                                                              \
    bool JsonCodec<Type>::read(JsonReader& r, Type& v) { return read_record(r, v, Def); }     \
    void JsonCodec<Type>::write(JsonWriter& w, const Type& v) { write_record(w, v, Def); }

// One line per record declared in the header; a declared codec without its line here fails at link
// time once it is used.
QV_RECORD_CODEC(RedTeamStatus, kRedTeamStatus)
QV_RECORD_CODEC(RuntimeEntry, kRuntimeEntry)
QV_RECORD_CODEC(AddRuntimeResult, kAddRuntimeResult)
QV_RECORD_CODEC(PairTestResult, kPairTestResult)
QV_RECORD_CODEC(DownloadProgress, kDownloadProgress)
QV_RECORD_CODEC(ImageStatus, kImageStatus)
QV_RECORD_CODEC(ImageProgressEvent, kImageProgressEvent)

#undef QV_RECORD_CODEC

std::string serialize_red_team_status(const RedTeamStatus& s) { return to_json(s); }
// The variants with `out` put the text into the caller's string instead of returning a new one.
void serialize_runtime_entry(const RuntimeEntry& e, std::string& out) { write_json(out, e); }
// Wraps a copy of the entry, so the result has the form {"runtime":{...}} and not the bare entry.
std::string serialize_add_runtime_result(const RuntimeEntry& e) { return to_json(AddRuntimeResult{e}); }
// Gives {"ok":true} or {"ok":false}; the reason for a failed test has no place in this record.
std::string serialize_pair_test_result(bool ok) { return to_json(PairTestResult{ok}); }
void serialize_image_status(const ImageStatus& s, std::string& out) { write_json(out, s); }
void serialize_download_progress(const DownloadProgress& p, std::string& out) { write_json(out, p); }
std::string serialize_image_progress_event(const ImageProgressEvent& e) { return to_json(e); }

}  // namespace qv
