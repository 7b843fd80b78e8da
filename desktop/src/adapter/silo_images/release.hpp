#pragma once
// The image host's release documents, fetched and verified before anything in them is trusted:
// SHA256SUMS must carry a good signature by the trusted key (SHA256SUMS.asc), manifest.json must
// match its SHA256SUMS line, and only then is the manifest read.
//
//   auto release = qv::silo_images::fetch_release(access);
//   if (!release) fail(release.error());                  // the phase it failed in, and why
//   const ManifestFile* entry = manifest_entry(release->manifest, "pi");
//   auto sha = archive_checksum(*release, "pi");          // the checksum the archive must have
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/records/expected.hpp"
#include "adapter/records/manifest_records.hpp"
#include "adapter/silo_images/checksums.hpp"
#include "adapter/silo_images/signature.hpp"
#include "platform/system/http.hpp"

namespace qv::silo_images {

enum class Phase { Download, Verify, Load };
std::string_view phase_name(Phase phase);

struct Failure {
    Phase phase = Phase::Download;
    std::string text;
};

inline constexpr std::string_view kManifestNotJsonPrefix = "image-host manifest.json is not valid JSON: ";
// The largest manifest.json taken from the image host (and read back from the cache).
inline constexpr std::size_t kMaxManifestBytes = 4 << 20;
// The largest SHA256SUMS and SHA256SUMS.asc, likewise.
inline constexpr std::size_t kMaxChecksumsBytes = 1 << 20;
inline constexpr std::size_t kMaxSignatureBytes = 64 << 10;

// What one fetch uses: the checked base URL, the trusted key, the time at which keys must be
// valid, and the time-outs of the small documents.
struct HostAccess {
    std::string base_url;
    SigningKey key;
    std::uint64_t now_unix = 0;
    platform::HttpGetOptions documents;
};

// The verified documents, with the bytes that the manifest cache keeps, so that the cache can be
// verified again as the host's copy was.
struct Release {
    std::string manifest_text;
    ImageManifest manifest;
    ChecksumList checksums;
    std::string checksums_text;
    std::string signature_text;
};

Expected<Release, Failure> fetch_release(const HostAccess& access);
// The same checks on documents at hand (the manifest cache): SHA256SUMS signed by `key` at
// `now_unix`, manifest.json matching its line there and readable.
Expected<Release, Failure> verify_release(const SigningKey& key, std::uint64_t now_unix, std::string checksums_text,
                                          std::string signature_text, std::string manifest_text);

// Why a transfer of `what` from the image host did not deliver it.
std::string transfer_failure(std::string_view what, const platform::HttpGetResult& result);

// The manifest's archive for a catalogue image: the first entry whose role is the image's name.
const ManifestFile* manifest_entry(const ImageManifest& manifest, std::string_view image_name);

struct ArchivePlan {
    ManifestFile entry;
    std::string sha256;  // lower-case hex that the archive must have
};

// The archive of `image_name` with its checksum, once its path is safe and the manifest and
// SHA256SUMS agree on it.
Expected<ArchivePlan, Failure> plan_archive(const Release& release, std::string_view image_name);

}  // namespace qv::silo_images
