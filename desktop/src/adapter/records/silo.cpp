/*
 * Describes the Silo record as one field table that its codec uses for both reading and writing,
 * so the keys of the two directions cannot drift apart.
 */
#include "adapter/records/silo.hpp"

namespace qv {

namespace {

using F = FieldUse;

// Just the first four rows are required; an answer that lacks the later ones is still read as a
// silo.
constexpr FieldDef<Silo> kSiloFields[] = {
    field<&Silo::id>("id", F::Required),
    field<&Silo::status>("status", F::Required),
    field<&Silo::egress_policy>("egress_policy", F::Required),
    field<&Silo::image_id>("image_id", F::Required),
    field<&Silo::variables>("variables"),
    field<&Silo::secret_names>("secret_names"),
    field<&Silo::profile_dir>("profile_dir"),
    field<&Silo::config_dir>("config_dir"),
    field<&Silo::work_dir>("work_dir"),
    field<&Silo::viewer_port>("viewer_port"),
    field<&Silo::terminal_port>("terminal_port"),
    field<&Silo::container>("container"),
    field<&Silo::created_at>("created_at"),
    field<&Silo::updated_at>("updated_at"),
    field<&Silo::agent_status>("agent_status"),
    field<&Silo::agent_status_at>("agent_status_at"),
};

// The sixteen in the text is a literal to be updated along with the rows.
constexpr RecordDef<Silo> kSilo{"struct Silo", "struct Silo with 16 elements", kSiloFields};

}  // namespace

bool JsonCodec<Silo>::read(JsonReader& r, Silo& v) { return read_record(r, v, kSilo); }
void JsonCodec<Silo>::write(JsonWriter& w, const Silo& v) { write_record(w, v, kSilo); }

}  // namespace qv
