/*
 * Maps the three image structs to JSON and back through constant tables that pair a member pointer
 * with its key. Both directions of a codec hand the same table to the shared read_record or
 * write_record, so a key is spelled once and serves reading and writing alike. No parsing or
 * formatting is done here; supporting another member means adding a row to its table.
 */
#include "adapter/records/image_records.hpp"

namespace qv {

namespace {

using F = FieldUse;

constexpr FieldDef<ImageVariable> kImageVariableFields[] = {
    field<&ImageVariable::name>("name", F::Required),
    field<&ImageVariable::label>("label", F::Required),
    field<&ImageVariable::kind>("kind", F::Required),
    field<&ImageVariable::placeholder>("placeholder"),
};
// The element count in the text is typed by hand, so adding or removing a row above means changing
// it too: four rows, "4 elements".
constexpr RecordDef<ImageVariable> kImageVariable{"struct ImageVariable", "struct ImageVariable with 4 elements",
                                                  kImageVariableFields};

constexpr FieldDef<Image> kImageFields[] = {
    field<&Image::id>("id", F::Required),
    field<&Image::name>("name", F::Required),
    field<&Image::description>("description", F::Required),
    field<&Image::agent>("agent"),
    field<&Image::variables>("variables"),
};
constexpr RecordDef<Image> kImage{"struct Image", "struct Image with 5 elements", kImageFields};

// image and id are std::optional and stay unmarked; only name and present must occur.
constexpr FieldDef<BridgeImage> kBridgeImageFields[] = {
    field<&BridgeImage::name>("name", F::Required),
    field<&BridgeImage::image>("image"),
    field<&BridgeImage::present>("present", F::Required),
    field<&BridgeImage::id>("id"),
};
constexpr RecordDef<BridgeImage> kBridgeImage{"struct BridgeImage", "struct BridgeImage with 4 elements",
                                              kBridgeImageFields};

}  // namespace

bool JsonCodec<ImageVariable>::read(JsonReader& r, ImageVariable& v) { return read_record(r, v, kImageVariable); }
void JsonCodec<ImageVariable>::write(JsonWriter& w, const ImageVariable& v) { write_record(w, v, kImageVariable); }
bool JsonCodec<Image>::read(JsonReader& r, Image& v) { return read_record(r, v, kImage); }
void JsonCodec<Image>::write(JsonWriter& w, const Image& v) { write_record(w, v, kImage); }
bool JsonCodec<BridgeImage>::read(JsonReader& r, BridgeImage& v) { return read_record(r, v, kBridgeImage); }
void JsonCodec<BridgeImage>::write(JsonWriter& w, const BridgeImage& v) { write_record(w, v, kBridgeImage); }

}  // namespace qv
