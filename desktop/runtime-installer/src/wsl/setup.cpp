/*
 * Places the runtime's files under one state root, reads the setup record kept there and turns the
 * finding into an install state, also as JSON. A read goes from the path through a size-bounded
 * file read and the record codec to an optional record, so a failure at any of these steps ends as
 * "no record". The install state rests on that record first and on the caller's view of WSL
 * second.
 */
#include "wsl/setup.hpp"

#include "adapter/records/json_record.hpp"
#include "platform/system/env.hpp"
#include "platform/system/fs.hpp"

namespace qv {
namespace {
using installer::SetupJson;
// The key texts are the contract with the setup program that writes the record: renaming one here
// makes records already on disk unreadable.
inline constexpr FieldDef<SetupJson> kSetupFields[] = {
    field<&SetupJson::bundle_version>("bundleVersion", FieldUse::Required),
    field<&SetupJson::distro>("distro", FieldUse::Required),
    field<&SetupJson::repo_commit>("repoCommit", FieldUse::Required),
    field<&SetupJson::provisioned_at>("provisionedAt", FieldUse::Required),
};
// The count in the second text is written by hand and has to follow the number of entries in
// kSetupFields.
inline constexpr RecordDef<SetupJson> kSetupRecord{"struct SetupJson", "struct SetupJson with 4 elements", kSetupFields};
}  // namespace

// Must stay ahead of parse_setup_json: a specialization has to be declared before the use that
// would instantiate it.
template <>
struct JsonCodec<SetupJson> {
    static bool read(JsonReader& r, SetupJson& v) { return read_record(r, v, kSetupRecord); }
    static void write(JsonWriter& w, const SetupJson& v) { write_record(w, v, kSetupRecord); }
};

}  // namespace qv

namespace qv::installer {
namespace fs = std::filesystem;

fs::path state_root() { return platform::program_data_dir() / "quarnvale"; }
fs::path distro_install_dir() { return state_root() / "wsl" / "ubuntu"; }
fs::path setup_json_path() { return state_root() / "setup.json"; }
// The version is part of the path, so uninstall_runtime names this version's folder alone; a
// sibling version goes only when the whole state root is emptied.
fs::path bundle_cache_dir() { return state_root() / "bundle" / "1.3.5"; }

Expected<SetupJson, ReadError> parse_setup_json(std::string_view bytes) { return read_json_document<SetupJson>(bytes); }

std::optional<SetupJson> read_setup_json(const fs::path& path) {
    // Through the platform layer, which reaches every path (past MAX_PATH, odd names) on Windows; only
    // a regular file of a record's size, never waiting on what stands there (a FIFO).
    constexpr std::size_t kMaxSetupBytes = 64 * 1024;
    std::string text;
    if (!platform::read_regular_file(path, kMaxSetupBytes, text).ok()) return std::nullopt;
    auto record = parse_setup_json(text);
    // A record can parse and still carry an empty distro, which would be reported as Installed
    // with no distro to name.
    if (!record || record->distro.empty()) return std::nullopt;
    return std::move(*record);
}

InstallState install_state(bool wsl_present, Listed listed) {
    // A usable record wins over both arguments: the state is Installed even with WSL absent or the
    // distro not listed.
    if (auto record = read_setup_json(setup_json_path())) return Installed{record->bundle_version, record->distro};
    // Without a record, (true, Stopped) gives Failed, while (false, Stopped) and (true, NotListed)
    // give NotInstalled.
    if (wsl_present && listed != Listed::NotListed) return Failed{std::string(kPartialInstallMessage)};
    return NotInstalled{};
}

namespace {
// A state without data is a bare string, the others an object with one key, such as {"failed":
// "..."}. The last branch takes whatever is left to be Failed, so a fourth alternative needs its
// own branch or std::get throws.
void write_state(JsonWriter& w, const InstallState& state) {
    if (std::holds_alternative<NotInstalled>(state)) {
        w.string("notInstalled");
    } else if (const auto* i = std::get_if<Installed>(&state)) {
        w.begin_object();
        w.key("installed");
        w.begin_object();
        w.key("bundleVersion");
        w.string(i->bundle_version);
        w.key("distro");
        w.string(i->distro);
        w.end_object();
        w.end_object();
    } else {
        w.begin_object();
        w.key("failed");
        w.string(std::get<Failed>(state).message);
        w.end_object();
    }
}
}  // namespace

std::string serialize_install_state(const InstallState& state) {
    std::string out;
    JsonWriter w(out);
    write_state(w, state);
    return out;
}

// NotInstalled with no engine gives {"state": "notInstalled", "enginePresent": false}.
std::string setup_status_json(const SetupStatus& status) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("state");
    write_state(w, status.state);
    w.key("enginePresent");
    w.boolean(status.engine_present);
    w.end_object();
    return out;
}

}  // namespace qv::installer
