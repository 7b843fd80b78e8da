/*
 * Maps three manifest record types to and from JSON through constant field tables. A table row
 * ties a struct member to its key and can mark it required or omitted when unset. A RecordDef
 * joins a table with its message texts, and a codec's read and write pass the same RecordDef to
 * the shared record routines, so both directions use one set of keys. ManifestFile also supplies
 * its own key matcher.
 */
#include "adapter/records/manifest_records.hpp"

namespace qv {

namespace {

using F = FieldUse;
using W = FieldWrite;

// With `W::OmitUnset`, a variable whose placeholder holds no value is written with name, label and
// kind alone.
constexpr FieldDef<ManifestVariable> kManifestVariableFields[] = {
    field<&ManifestVariable::name>("name", F::Required),
    field<&ManifestVariable::label>("label", F::Required),
    field<&ManifestVariable::kind>("kind", F::Required),
    field<&ManifestVariable::placeholder>("placeholder", F::Default, W::OmitUnset),
};
// The element count inside the second text is a plain literal, so adding or removing a row above
// means editing it too.
constexpr RecordDef<ManifestVariable> kManifestVariable{"struct ManifestVariable",
                                                        "struct ManifestVariable with 4 elements",
                                                        kManifestVariableFields};

// Indexes follow ManifestFileField.
constexpr FieldDef<ManifestFile> kManifestFileFields[] = {
    field<&ManifestFile::file>("file", F::Required),
    field<&ManifestFile::sha256>("sha256", F::Required),
    field<&ManifestFile::role>("role", F::Default, W::OmitUnset),
    field<&ManifestFile::image>("image", F::Default, W::OmitUnset),
    field<&ManifestFile::size_bytes>("sizeBytes", F::Default, W::OmitUnset, "size_bytes"),
    field<&ManifestFile::details>("details", F::Default, W::OmitUnset),
    field<&ManifestFile::variables>("variables", F::Default, W::OmitUnset),
};

// Turns a key into a row index of kManifestFileFields, with -1 for a key that names no field. The
// cast works only while enumerators and rows share one order: "size_bytes" gives SizeBytes, which
// is 4, the fifth row.
int match_manifest_file(std::string_view key) {
    const auto f = manifest_file_field(key);
    return f ? static_cast<int>(*f) : -1;
}

constexpr RecordDef<ManifestFile> kManifestFile{"struct ManifestFile", "struct ManifestFile with 7 elements",
                                                kManifestFileFields, &match_manifest_file};

constexpr FieldDef<ImageManifest> kImageManifestFields[] = {
    field<&ImageManifest::version>("version"),
    field<&ImageManifest::image_version>("imageVersion"),
    field<&ImageManifest::generated>("generated"),
    field<&ImageManifest::files>("files", F::Required),
};
constexpr RecordDef<ImageManifest> kImageManifest{"struct ImageManifest", "struct ImageManifest with 4 elements",
                                                  kImageManifestFields};

}  // namespace

std::optional<ManifestFileField> manifest_file_field(std::string_view key) noexcept {
    if (key == "file") return ManifestFileField::File;
    if (key == "sha256") return ManifestFileField::Sha256;
    if (key == "role") return ManifestFileField::Role;
    if (key == "image") return ManifestFileField::Image;
    // Both spellings are also listed in the sizeBytes row of the table, so a further alias has to
    // be added in both places.
    if (key == "sizeBytes" || key == "size_bytes") return ManifestFileField::SizeBytes;
    if (key == "details") return ManifestFileField::Details;
    if (key == "variables") return ManifestFileField::Variables;
    return std::nullopt;
}

void serialize_manifest_variable(const ManifestVariable& v, std::string& out) { write_json(out, v); }

bool JsonCodec<ManifestVariable>::read(JsonReader& r, ManifestVariable& v) {
    return read_record(r, v, kManifestVariable);
}
void JsonCodec<ManifestVariable>::write(JsonWriter& w, const ManifestVariable& v) {
    write_record(w, v, kManifestVariable);
}
bool JsonCodec<ManifestFile>::read(JsonReader& r, ManifestFile& v) { return read_record(r, v, kManifestFile); }
void JsonCodec<ManifestFile>::write(JsonWriter& w, const ManifestFile& v) { write_record(w, v, kManifestFile); }
bool JsonCodec<ImageManifest>::read(JsonReader& r, ImageManifest& v) { return read_record(r, v, kImageManifest); }
void JsonCodec<ImageManifest>::write(JsonWriter& w, const ImageManifest& v) { write_record(w, v, kImageManifest); }

}  // namespace qv
