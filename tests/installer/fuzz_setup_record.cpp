// Fuzz entry: any bytes as the setup record. The file's reader agrees with the parse, and a record
// that is accepted, written out again as an object or as the array of its four texts, reads back
// the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "adapter/records/json_writer.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"
#include "wsl/setup.hpp"

namespace qv::fuzzing {

namespace {

// One scratch folder per process, removed at exit.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string, and the finished name is read back from it.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-setup-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
    }
    ~Scratch() {
        // The error_code overload reports a failed removal without throwing a filesystem error out
        // of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The array form has no keys, so a text is known only by its place: the order of fields below is
// part of the format. The object form writes the same texts with their keys.
std::string written(const installer::SetupJson& r, bool as_array) {
    std::string out;
    JsonWriter w(out);
    // Holds pointers into r, so no text is copied.
    const std::pair<const char*, const std::string*> fields[] = {
        {"bundleVersion", &r.bundle_version}, {"distro", &r.distro}, {"repoCommit", &r.repo_commit},
        {"provisionedAt", &r.provisioned_at}};
    as_array ? w.begin_array() : w.begin_object();
    for (const auto& [key, value] : fields) {
        if (!as_array) w.key(key);
        w.string(*value);
    }
    as_array ? w.end_array() : w.end_object();
    return out;
}

}  // namespace

int setup_record(const std::uint8_t* data, std::size_t size) {
    // Made on the first call and kept for later ones; each input overwrites the same setup.json.
    static Scratch scratch;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = scratch.dir / "setup.json";
    {
        // The enclosing block closes the stream, so the bytes are flushed before the reader opens
        // the file. Truncating keeps the tail of a longer earlier input from remaining.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const auto record = installer::parse_setup_json(bytes);
    const auto read = installer::read_setup_json(file);
    if (!record) {
        check(!read.has_value(), "the file's reader refuses what the parse refuses");
        return 0;
    }
    for (const std::string* text : {&record->bundle_version, &record->distro, &record->repo_commit, &record->provisioned_at})
        check(platform::is_valid_utf8(*text), "an accepted record's texts are UTF-8");
    // The one place where the two may differ: the parse accepts an empty distro, but the file's
    // reader returns nothing for it.
    if (record->distro.empty()) check(!read.has_value(), "a record without a distro is no record");
    else check(read == *record, "the file's reader takes the record the parse takes");
    // Both forms are tried whichever one the input used, so an accepted array must also survive as
    // an object.
    for (bool as_array : {false, true}) {
        const auto again = installer::parse_setup_json(written(*record, as_array));
        check(again.has_value() && *again == *record, "an accepted record, written out, reads back the same");
    }
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::setup_record)
