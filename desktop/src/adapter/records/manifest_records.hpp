// The image host's manifest: ImageManifest with its ManifestFile entries and ManifestVariable items.
//
//   auto m = qv::read_json_document<qv::ImageManifest>(text);
//   if (!m) fail("image-host manifest.json is not valid JSON: " + m.error().text());
//   qv::serialize_manifest_variable(var, out);  // "placeholder" only when set
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records/json_record.hpp"
#include "adapter/records/string_map.hpp"

namespace qv {

struct ManifestVariable {
    std::string name;                        // required
    std::string label;                       // required
    std::string kind;                        // required
    std::optional<std::string> placeholder;  // never written as null

    friend bool operator==(const ManifestVariable&, const ManifestVariable&) = default;
};

struct ManifestFile {
    std::string file;                     // required
    std::string sha256;                   // required
    std::optional<std::string> role;
    std::optional<std::string> image;
    std::optional<std::uint64_t> size_bytes;  // key "sizeBytes", also "size_bytes"
    std::optional<StringMap> details;         // a repeated key keeps the later value
    std::optional<std::vector<ManifestVariable>> variables;

    friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct ImageManifest {
    std::string version;        // absent: empty
    std::string image_version;  // key "imageVersion"; absent: empty
    std::optional<std::string> generated;
    std::vector<ManifestFile> files;  // required

    friend bool operator==(const ImageManifest&, const ImageManifest&) = default;
};

enum class ManifestFileField { File, Sha256, Role, Image, SizeBytes, Details, Variables };

// Which field a key names (exact match; both "sizeBytes" and "size_bytes" name SizeBytes);
// nullopt means the key is skipped.
std::optional<ManifestFileField> manifest_file_field(std::string_view key) noexcept;

// Appends {"name","label","kind"[, "placeholder"]}.
void serialize_manifest_variable(const ManifestVariable& v, std::string& out);

QV_DECLARE_JSON_CODEC(ManifestVariable);
QV_DECLARE_JSON_CODEC(ManifestFile);
QV_DECLARE_JSON_CODEC(ImageManifest);

}  // namespace qv
