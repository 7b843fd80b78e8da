/*
 * Downloads the small signed documents of a release into memory, checks them in a chain, and picks
 * out the archive planned for one image. The signature vouches for the SHA256SUMS text, a line of
 * that list vouches for manifest.json, and the manifest is parsed only after its digest matches.
 * fetch_release and verify_release run the same two checking helpers and differ in where the texts
 * come from. plan_archive then works on the resulting Release without further transfers. Errors
 * travel as a Failure, whose phase tells a failed transfer (Download) from a failed check
 * (Verify).
 */
#include "adapter/silo_images/release.hpp"

#include "adapter/records/json_record.hpp"
#include "adapter/silo_images/image_host.hpp"

namespace qv::silo_images {

namespace {

class Collect final : public platform::HttpSink {
public:
    explicit Collect(std::size_t limit) : limit_(limit) {}
    // Refuses an announced length above the limit before a byte is stored. Without a length the
    // transfer starts, and on_data alone enforces the limit.
    bool on_start(std::optional<std::uint64_t> length) override {
        too_large_ = length && *length > limit_;
        return !too_large_;
    }
    bool on_data(std::string_view bytes) override {
        // Tested before appending, so body never grows past limit_; a body of exactly limit_ bytes
        // is still accepted.
        if (body.size() + bytes.size() > limit_) {
            too_large_ = true;
            return false;
        }
        body.append(bytes);
        return true;
    }
    bool too_large() const { return too_large_; }
    std::string body;

private:
    std::size_t limit_;
    bool too_large_ = false;
};

// The shifts drop remainders, so the text is exact only for whole units: 64 << 10 gives "64 KiB"
// and 4 << 20 gives "4 MiB", but 1.5 MiB would read "1 MiB".
std::string size_text(std::size_t bytes) {
    return bytes >= (1 << 20) ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes >> 10) + " KiB";
}

}  // namespace

std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::Download: return "download";
        case Phase::Verify: return "verify";
        case Phase::Load: return "load";
    }
    // Reached only by a value outside the three enumerators.
    return "download";
}

// The failure text of a transfer from the image host that did not deliver `what`.
std::string transfer_failure(std::string_view what, const platform::HttpGetResult& r) {
    if (r.outcome == platform::HttpOutcome::Status)
        return "the image host answered HTTP " + std::to_string(r.status) + " for " + std::string(what);
    return "could not download " + std::string(what) + " from the image host: " + r.detail;
}

namespace {

// The URL is base_url and file joined with nothing between them, so base_url must already end in
// its separator.
Expected<std::string, Failure> fetch_document(const HostAccess& access, std::string_view file, std::size_t limit) {
    Collect sink(limit);
    const auto r = platform::http_get(access.base_url + std::string(file), access.documents, sink);
    // Asked before r.ok(), so that a transfer the sink itself refused is reported as too large and
    // not as a general transfer failure.
    if (sink.too_large())
        return unexpected(Failure{Phase::Download, std::string(file) + " from the image host is larger than " + size_text(limit)});
    if (!r.ok()) return unexpected(Failure{Phase::Download, transfer_failure(file, r)});
    return std::move(sink.body);
}

Failure verify_failure(std::string text) { return Failure{Phase::Verify, std::move(text)}; }

}  // namespace

namespace {

// SHA256SUMS, once its signature is good and it lists manifest.json.
Expected<ChecksumList, Failure> verify_checksums(const SigningKey& key, std::string_view sums_text,
                                                 std::string_view signature, std::uint64_t now_unix) {
    // The signature covers the raw text, so it is checked before the parser sees that text.
    if (auto good = verify_checksum_signature(key, sums_text, signature, now_unix); !good)
        return unexpected(verify_failure(std::move(good.error())));
    auto sums = parse_checksum_list(sums_text);
    if (!sums) return unexpected(verify_failure(std::move(sums.error())));
    // read_listed_manifest dereferences this entry without a test of its own and relies on this
    // check.
    if (sums->find(kManifestFile) == sums->end()) return unexpected(verify_failure("SHA256SUMS does not list manifest.json"));
    return std::move(*sums);
}

// `sums` must contain kManifestFile, as verify_checksums ensures. The digest is taken over the
// exact bytes received, before parsing.
Expected<ImageManifest, Failure> read_listed_manifest(const ChecksumList& sums, std::string_view manifest_text) {
    if (!same_digest(sha256_hex(manifest_text), sums.find(kManifestFile)->second))
        return unexpected(verify_failure("manifest.json does not match its checksum in SHA256SUMS"));
    auto manifest = read_json_document<ImageManifest>(manifest_text);
    if (!manifest) return unexpected(verify_failure(std::string(kManifestNotJsonPrefix) + manifest.error().text()));
    return std::move(*manifest);
}

}  // namespace

// The order matters: manifest.json is requested only once the signed list has passed, and the
// first failure ends the sequence.
Expected<Release, Failure> fetch_release(const HostAccess& access) {
    auto sums_text = fetch_document(access, kChecksumsFile, kMaxChecksumsBytes);
    if (!sums_text) return unexpected(std::move(sums_text.error()));
    auto signature = fetch_document(access, kSignatureFile, kMaxSignatureBytes);
    if (!signature) return unexpected(std::move(signature.error()));
    auto sums = verify_checksums(access.key, *sums_text, *signature, access.now_unix);
    if (!sums) return unexpected(std::move(sums.error()));
    auto manifest_text = fetch_document(access, kManifestFile, kMaxManifestBytes);
    if (!manifest_text) return unexpected(std::move(manifest_text.error()));
    auto manifest = read_listed_manifest(*sums, *manifest_text);
    if (!manifest) return unexpected(std::move(manifest.error()));
    return Release{std::move(*manifest_text), std::move(*manifest), std::move(*sums), std::move(*sums_text),
                   std::move(*signature)};
}

// Makes no transfer, so its failures are all in the Verify phase. The texts are taken by value and
// moved into the Release once both checks have read them.
Expected<Release, Failure> verify_release(const SigningKey& key, std::uint64_t now_unix, std::string checksums_text,
                                          std::string signature_text, std::string manifest_text) {
    auto sums = verify_checksums(key, checksums_text, signature_text, now_unix);
    if (!sums) return unexpected(std::move(sums.error()));
    auto manifest = read_listed_manifest(*sums, manifest_text);
    if (!manifest) return unexpected(std::move(manifest.error()));
    return Release{std::move(manifest_text), std::move(*manifest), std::move(*sums), std::move(checksums_text),
                   std::move(signature_text)};
}

// The result points into `manifest`, so it is valid only while that vector stays alive and
// unchanged. Entries without a role are skipped; nullptr means no match.
const ManifestFile* manifest_entry(const ImageManifest& manifest, std::string_view image_name) {
    for (const auto& f : manifest.files) {
        if (f.role && *f.role == image_name) return &f;
    }
    return nullptr;
}

Expected<ArchivePlan, Failure> plan_archive(const Release& release, std::string_view image_name) {
    const ManifestFile* entry = manifest_entry(release.manifest, image_name);
    const std::string name(image_name);
    if (entry == nullptr) return unexpected(verify_failure("the image host's manifest has no archive for image " + name));
    if (!check_archive_path(entry->file))
        return unexpected(verify_failure("the manifest names an unusable archive path for image " + name + ": " + entry->file));
    // Checked here so that a malformed manifest value gets its own message instead of being
    // reported as a disagreement with SHA256SUMS.
    if (!is_sha256_hex(entry->sha256))
        return unexpected(verify_failure("the manifest's checksum of " + entry->file + " is not a SHA-256 checksum"));
    const auto listed = release.checksums.find(entry->file);
    if (listed == release.checksums.end()) return unexpected(verify_failure("SHA256SUMS does not list " + entry->file));
    if (!same_digest(entry->sha256, listed->second))
        return unexpected(verify_failure("the manifest and SHA256SUMS disagree on the checksum of " + entry->file));
    // The entry is copied, so the plan does not depend on the Release staying alive. The checksum
    // comes from the signed list, which the manifest's value has just been found to match.
    return ArchivePlan{*entry, listed->second};
}

}  // namespace qv::silo_images
