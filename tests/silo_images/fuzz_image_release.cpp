// Fuzz entry: any bytes as the image host's SHA256SUMS and manifest.json (the two split at the
// first NUL byte), read as a release is read once its signature and checksum hold, and each image
// the manifest names planned for download.
//
// The checksum list holds lower-case SHA-256 texts under one-line paths; a refusal says why in UTF-8. A planned archive has a path that stays inside the images folder and the checksum that
// both documents give it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "adapter/records/records.hpp"
#include "adapter/silo_images/catalogue.hpp"
#include "adapter/silo_images/checksums.hpp"
#include "adapter/silo_images/image_host.hpp"
#include "adapter/silo_images/release.hpp"
#include "fuzzing/check.hpp"
#include "platform/system/text.hpp"

namespace qv::fuzzing {

namespace {

using silo_images::ChecksumList;

bool is_lower_hex(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void check_sums(const Expected<ChecksumList, std::string>& sums) {
    if (!sums) {
        check(sums.error().rfind("SHA256SUMS ", 0) == 0 && platform::is_valid_utf8(sums.error()),
              "a refused checksum list says why in UTF-8");
        return;
    }
    for (const auto& [path, sha] : *sums) {
        check(!path.empty() && path.find('\n') == std::string::npos, "a listed path is one line's");
        check(is_lower_hex(sha), "a listed checksum is 64 lower-case hex digits");
    }
}

// What an archive path becomes below the images folder.
void check_archive_path(const std::string& file) {
    if (!silo_images::check_archive_path(file)) return;
    check(file.find_first_of("\\:*?\"<>|") == std::string::npos, "an archive path has no character a file name reserves");
    for (unsigned char c : file) check(c > 0x20 && c < 0x7f, "an archive path is printable ASCII");
    const std::filesystem::path images = "/images";
    const std::filesystem::path target = (images / file).lexically_normal();
    check(target.lexically_relative(images).native().rfind("..", 0) != 0 && target != images,
          "an archive path stays inside the images folder");
}

}  // namespace

int image_release(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = all.find('\0');
    const std::string_view sums_text = all.substr(0, cut);
    const std::string manifest_text(cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1));

    auto sums = silo_images::parse_checksum_list(sums_text);
    check_sums(sums);
    auto manifest = read_json_document<ImageManifest>(manifest_text);
    if (!manifest) return 0;
    for (const auto& f : manifest->files) check_archive_path(f.file);
    if (!sums) return 0;

    const silo_images::Release release{manifest_text, *manifest, *sums, std::string(sums_text), {}};
    std::set<std::string> names(silo_images::catalogue_names().begin(), silo_images::catalogue_names().end());
    for (const auto& f : manifest->files)
        if (f.role) names.insert(*f.role);
    for (const auto& name : names) {
        auto plan = silo_images::plan_archive(release, name);
        if (!plan) {
            check(plan.error().phase == silo_images::Phase::Verify && !plan.error().text.empty() &&
                      platform::is_valid_utf8(plan.error().text),
                  "an archive that cannot be planned fails verification, saying why in UTF-8");
            continue;
        }
        const ManifestFile* entry = silo_images::manifest_entry(*manifest, name);
        check(entry && *entry == plan->entry, "the plan is the manifest's first entry for the image");
        check(silo_images::check_archive_path(plan->entry.file), "a planned archive has a usable path");
        const auto listed = sums->find(plan->entry.file);
        check(listed != sums->end() && plan->sha256 == listed->second && is_lower_hex(plan->sha256) &&
                  silo_images::same_digest(plan->entry.sha256, plan->sha256),
              "a planned archive has the checksum both documents give it");
    }
    return 0;
}

}  // namespace qv::fuzzing

QV_FUZZ_TARGET(qv::fuzzing::image_release)
