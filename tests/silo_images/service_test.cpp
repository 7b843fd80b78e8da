/*
 * Runs image downloads from release files served by local hosts into a test runtime, then checks
 * what the page, the job table and the images folder show. Small helpers alter a good release and
 * can list and sign it again, so that a case breaks one rule while the rest stays valid. A scene
 * holds the service, its threads, the page and the folder. A request only queues its work, which
 * moves on in run_threads or run_all, so an event handler may be set after the request. Handlers
 * then act in the middle of a transfer, at exact byte counts.
 */
#include "adapter/silo_images/service.hpp"

#include <gtest/gtest.h>

#include "adapter/runtime/bridge.hpp"
#include "image_world.hpp"
#include "platform/system/process.hpp"

namespace qv::silo_images::testing {
namespace {

// Name of the good release's archive, used in error texts and in lists of files left in the
// folder. The archive has 1060921 bytes, which is 1 MiB plus 12345; several messages below spell
// that number out and break if the size changes.
constexpr const char* kArchive = peers::kPiArchive;
using Downloads = ImageWorld;

// Signs the checksums exactly as they stand in `r` and replaces only the signature. Nothing is
// recomputed, so a caller that has changed the manifest or an archive keeps a list that no longer
// fits, under a valid signature. Use relisted when the list has to follow the files.
peers::ReleaseFiles resigned(peers::ReleaseFiles r, const std::string& signer, const std::string& digest = "SHA256") {
    r.signature = ImageWorld::gpg().sign(r.checksums, signer, kSigned, digest);
    return r;
}

// The release with SHA256SUMS written anew for its current files, and signed again.
peers::ReleaseFiles relisted(peers::ReleaseFiles r) {
    // The manifest is put in by hand because `archives` holds just the archives; without this
    // entry the service refuses the release with "SHA256SUMS does not list manifest.json".
    std::vector<std::pair<std::string, std::string>> files{{"manifest.json", r.manifest}};
    for (const auto& [path, bytes] : r.archives) files.emplace_back(path, bytes);
    r.checksums = peers::checksum_lines(files);
    // The signature covers the bytes of SHA256SUMS, so signing comes last; the old signature would
    // be refused as not matching.
    return resigned(std::move(r), "signer@test");
}

// One row of the table that EachCaseEndsAsThePageIsTold walks. An `arrange` written as {} is an
// empty function and not the field's default, so the loop tests it before the call. An empty text
// from `error` means that the case must succeed, and switches the loop to the checks for success.
struct DownloadCase {
    std::string name;
    std::string folder;                                     // where the host serves the case's release
    std::function<peers::ReleaseFiles()> release;           // what the host serves there
    std::function<void(Scene&)> arrange = [](Scene&) {};    // anything else before the request
    std::vector<std::string> events;
    std::function<std::string(const Scene&)> error;         // the final event's error; empty for a load
    // Set where the message ends in text that the case does not fix, such as the reason for a
    // broken transfer; the case's text must then stand at the very start.
    bool error_is_prefix = false;
    std::function<void(Scene&, const json&)> on_event = {}; // on the worker, for every event
    std::vector<std::string> files_after = {};              // after a load; else the manifest and archive
};

// The tokens of an ordinary download. However many byte counts the page receives in a row, they
// show up as one "bytes": the good archive sends five, at 262144, 524288, 786432, 1048576 and
// 1060921. The closing "done" is the load event with done set to true.
const std::vector<std::string> kFull = {"download", "bytes", "verify", "load", "done"};
std::function<std::string(const Scene&)> text(std::string t) {
    return [t](const Scene&) { return t; };
}

// The release with the manifest's entries changed by `change`, listed and signed again.
peers::ReleaseFiles with_manifest(peers::ReleaseFiles r, const std::function<void(json& files)>& change) {
    // Parsing and dumping may change the manifest's spacing even if `change` does nothing, so its
    // old checksum cannot be kept. `change` gets the array by reference and edits it in place.
    json m = json::parse(r.manifest);
    change(m["files"]);
    r.manifest = m.dump(2) + "\n";
    return relisted(std::move(r));
}

// Serves the scene's release from a plain-http host of the test's own.
std::function<void(Scene&)> plain_host(std::function<peers::ReleaseFiles()> release, PlainHost::Archive archive,
                                       std::function<void(Scene&)> more = {}, std::uint64_t declared = 0) {
    // Everything is captured by copy, because the returned function runs after the arguments are
    // gone. The host is made only when the case is arranged, and the scene shares its ownership so
    // that it outlasts the transfer. `more` runs last and may override what is set here.
    return [=](Scene& s) {
        s.plain_host = std::make_shared<PlainHost>(release(), archive, declared);
        s.base_url = s.plain_host->url();
        if (more) more(s);
    };
}

// How the manifest cache of an earlier release came to be in the images folder: cached by a run of
// this program (with SHA256SUMS signed by the trusted key beside it), or planted or restored from
// elsewhere in one of the forms that must steer no removal.
enum class Cached { Verified, ManifestAlone, SignedByAStranger, ManifestChangedAfterwards };

// The manifest cache of an earlier release naming `files`.
void cache_earlier_manifest(const fs::path& images, const std::vector<std::string>& files,
                            Cached how = Cached::Verified) {
    json m = json::parse(ImageWorld::good_release().manifest);
    m["files"] = json::array();
    // Each digest is that of the file's own name, cut from the first 64 characters of a checksum
    // line. It need not fit the file on disk: put_files writes other bytes there, and removals go
    // by the manifest's names.
    for (const auto& f : files)
        m["files"].push_back({{"file", f}, {"sha256", peers::checksum_lines({{f, f}}).substr(0, 64)}, {"role", "pi"}});
    const std::string manifest = m.dump(2);
    // The list is made from the unaltered manifest. For ManifestChangedAfterwards the file written
    // below has one space more: still valid JSON naming the same files, but no longer the bytes
    // that the signed checksum covers.
    const std::string sums = peers::checksum_lines({{"manifest.json", manifest}});
    fs::create_directories(images);
    std::ofstream(images / "manifest.json") << (how == Cached::ManifestChangedAfterwards ? manifest + " " : manifest);
    if (how == Cached::ManifestAlone) return;
    std::ofstream(images / "SHA256SUMS") << sums;
    std::ofstream(images / "SHA256SUMS.asc")
        << ImageWorld::gpg().sign(sums, how == Cached::SignedByAStranger ? "stranger@test" : "signer@test", kSigned);
}

void put_files(const fs::path& dir, const std::vector<std::string>& files) {
    for (const auto& f : files) {
        // Takes the parent of the full path, so a name such as mine/pi-backup.tar.zst gets its
        // folder, and a plain name creates `dir` itself.
        fs::create_directories((dir / f).parent_path());
        std::ofstream(dir / f) << "left from before";
    }
}

// Others' files, and a manifest cache in the form `how` that names them.
std::function<void(Scene&)> planted_cache(Cached how) {
    return [how](Scene& s) {
        // The cached manifest names each of these three and they exist on disk, so a service that
        // believed the cache could take them for leftovers of an earlier release.
        const std::vector<std::string> theirs{"notes.txt", "mine/pi-backup.tar.zst", "photos/holiday.jpg"};
        cache_earlier_manifest(s.images, theirs, how);
        put_files(s.images, theirs);
    };
}
std::vector<std::string> planted_cache_after() {
    // A name ending in a slash is a folder, listed as an entry of its own. All three planted files
    // remain beside the new archive, and with_cache adds the files of the manifest cache.
    return with_cache({"mine/", "mine/pi-backup.tar.zst", "notes.txt", "photos/", "photos/holiday.jpg", kArchive});
}

// Each row states a release, a scene, the expected tokens and the error text. A failure found
// before the archive's transfer starts has a lone "fail:" token, as the page gets no "download"
// event for it. Rows may share a folder such as "good", because the loop serves the release again
// and makes a new scene for each.
std::vector<DownloadCase> download_cases() {
    using namespace std::chrono_literals;
    const auto good = [] { return ImageWorld::good_release(); };
    // Drops the size from the first entry, the archive, so that only unsized_archive_limit bounds
    // the transfer.
    const auto unsized = [] { return with_manifest(ImageWorld::good_release(), [](json& f) { f[0].erase("sizeBytes"); }); };
    return {
        {"good set", "good", good, {}, kFull, text("")},
        {"signed by another key", "stranger", [] { return resigned(ImageWorld::good_release(), "stranger@test"); }, {},
         {"fail:verify"}, text("SHA256SUMS.asc is not signed by the trusted image-signing key")},
        {"signed by a key that has expired", "expired",
         [] { return resigned(ImageWorld::good_release(), "expiring@test"); }, {}, {"fail:verify"},
         [](const Scene&) {
             return "SHA256SUMS.asc cannot be trusted: the image-signing key " + ImageWorld::fingerprint("expiring@test") +
                    " has expired";
         }},
        {"signed by a revoked key", "revoked", [] { return resigned(ImageWorld::good_release(), "revoked@test"); }, {},
         {"fail:verify"},
         [](const Scene&) {
             return "SHA256SUMS.asc cannot be trusted: the image-signing key " + ImageWorld::fingerprint("revoked@test") +
                    " has been revoked";
         }},
        {"signed with SHA-1", "sha1", [] { return resigned(ImageWorld::good_release(), "signer@test", "SHA1"); }, {},
         {"fail:verify"}, text("SHA256SUMS.asc is made with the SHA-1 hash, which is too weak to be trusted")},
        {"signature over another file", "other-file",
         [] {
             auto r = ImageWorld::good_release();
             // A true signature by the right key, yet over a text one line longer than the list
             // that is served. The key alone is not enough; the signed bytes have to be those of
             // SHA256SUMS.
             r.signature = ImageWorld::gpg().sign(r.checksums + "# one more line\n", "signer@test", kSigned);
             return r;
         },
         {}, {"fail:verify"}, text("the signature in SHA256SUMS.asc does not match SHA256SUMS")},
        {"signature cut short", "cut-signature",
         [] {
             auto r = ImageWorld::good_release();
             r.signature.resize(r.signature.size() / 2);
             return r;
         },
         {}, {"fail:verify"}, text("SHA256SUMS.asc is not a readable OpenPGP signature")},
        {"manifest not in SHA256SUMS", "unlisted-manifest",
         [] {
             auto r = ImageWorld::good_release();
             // The list is correct for the archive and properly signed; just the manifest's line
             // is absent. A manifest that no signed line covers must not be used.
             r.checksums = peers::checksum_lines({{kArchive, r.archives.at(kArchive)}});
             return resigned(r, "signer@test");
         },
         {}, {"fail:verify"}, text("SHA256SUMS does not list manifest.json")},
        {"manifest hash wrong", "changed-manifest",
         [] {
             auto r = ImageWorld::good_release();
             // The space keeps the JSON valid, and the list and its signature stay as they were,
             // so only the checksum can tell that this is not the signed manifest.
             r.manifest += " ";
             return r;
         },
         {}, {"fail:verify"}, text("manifest.json does not match its checksum in SHA256SUMS")},
        {"manifest not JSON", "not-json",
         [] {
             auto r = ImageWorld::good_release();
             // The bad value starts at column 12: the text up to and including the bracket takes
             // eleven characters, then comes the o of oops. relisted keeps checksum and signature
             // in order, so that parsing is the step that fails.
             r.manifest = "{\"files\": [oops]}\n";
             return relisted(r);
         },
         {}, {"fail:verify"}, text("image-host manifest.json is not valid JSON: expected value at line 1 column 12")},
        {"manifest and SHA256SUMS disagree on the archive", "disagree",
         [] {
             auto r = ImageWorld::good_release();
             // The list gives the digest of 100 unrelated bytes for the archive, while the
             // manifest has the real one. The conflict is found from the two documents alone,
             // before any transfer, hence no "download" token.
             r.checksums = peers::checksum_lines(
                 {{"manifest.json", r.manifest}, {kArchive, peers::pseudo_random_bytes(100, 7)}});
             return resigned(r, "signer@test");
         },
         {}, {"fail:verify"},
         text(std::string("the manifest and SHA256SUMS disagree on the checksum of ") + kArchive)},
        {"archive cut short by the server", "slow/cut", [] { return ImageWorld::good_release(3 << 20); }, {},
         {"download", "bytes", "fail:download"},
         text(std::string("could not download ") + kArchive + " from the image host: "), true,
         [](Scene&, const json& e) {
             // The host's copy shrinks under nginx once the transfer is under way.
             if (e.value("received", 0) == 262144) fs::resize_file(ImageWorld::www("slow/cut") / kArchive, 3 << 19);
         }},
        {"SHA256SUMS too large", "huge-checksums",
         [] {
             auto r = ImageWorld::good_release();
             // Newlines bring the list to 1048577 bytes, one more than the 1 MiB allowed. The
             // signature no longer fits either, but the size is refused first, as a failure of the
             // download and not of the verification.
             r.checksums.append((1 << 20) - r.checksums.size() + 1, '\n');
             return r;
         },
         {}, {"fail:download"}, text("SHA256SUMS from the image host is larger than 1 MiB")},
        {"archive longer than the manifest says", "longer-archive",
         [] {
             auto r = ImageWorld::good_release();
             // The size is taken before "tail" is added, while the digest and the list cover the
             // longer bytes: 1060921 in the manifest against 1060925 on the host. Only the size
             // can give this away, and it does so before the page hears of a transfer.
             const std::size_t size = r.archives[kArchive].size();
             r.archives[kArchive] += "tail";
             const std::string sha = peers::checksum_lines({{kArchive, r.archives[kArchive]}}).substr(0, 64);
             r.manifest = peers::pi_manifest(kArchive, sha, size);
             return relisted(r);
         },
         {}, {"fail:download"},
         text(std::string(kArchive) + " on the image host has 1060925 bytes, the manifest says 1060921")},
        {"archive hash wrong", "changed-archive",
         [] {
             auto r = ImageWorld::good_release();
             // One flipped bit leaves the length at 1060921, so the transfer runs to its end and
             // the size agrees. The checksum afterwards is what stops the load.
             r.archives[kArchive][1000] ^= 1;
             return r;
         },
         {}, {"download", "bytes", "verify", "fail:verify"},
         text(std::string(kArchive) + " does not match its checksum (expected "), true},
        {"server down", "unused", good,
         [](Scene& s) { s.base_url = "https://127.0.0.1:" + std::to_string(peers::unused_port()) + "/"; },
         {"fail:download"}, text("could not download SHA256SUMS from the image host: "), true},
        {"complete archive already on disk", "on-disk",
         [] {
             auto r = ImageWorld::good_release();
             r.archives.clear();  // the host could not serve it again
             return r;
         },
         [](Scene& s) {
             fs::create_directories(s.images);
             // These are the exact bytes that the manifest describes, so the tokens start at
             // "verify": the file is not fetched again, yet it is checked before the load.
             std::ofstream(s.images / kArchive, std::ios::binary) << ImageWorld::good_release().archives.at(kArchive);
         },
         {"verify", "load", "done"}, text("")},
        {"stale archive on disk is replaced", "stale", good,
         [](Scene& s) {
             fs::create_directories(s.images);
             // The right name with other bytes must not pass for a complete download; the loop
             // later compares the file with the good release.
             std::ofstream(s.images / kArchive, std::ios::binary) << "an older archive";
         },
         kFull, text("")},
        {"a folder at the archive's name is found before the transfer, and stays", "folder-at-name",
         [] {
             auto r = ImageWorld::good_release();
             r.archives.clear();  // a transfer would fail otherwise
             return r;
         },
         [](Scene& s) { put_files(s.images / kArchive, {"mine.txt"}); }, {"fail:download"},
         [](const Scene& s) { return "could not write " + (s.images / kArchive).string() + ": a folder stands at its name"; },
         false, {}, with_cache({std::string(kArchive) + "/", std::string(kArchive) + "/mine.txt"})},
        {"signed at a time still to come", "future",
         [] {
             auto r = ImageWorld::good_release();
             // Signer and bytes are right and only the time is wrong: it lies after the time that
             // the scene's service takes as the present.
             r.signature = ImageWorld::gpg().sign(r.checksums, "signer@test", "20240701T000000");
             return r;
         },
         {}, {"fail:verify"},
         text("the signature in SHA256SUMS.asc is dated in the future; check this computer's date and time")},
        {"endless archive without a size in the manifest", "unused", good,
         plain_host([] { return with_manifest(ImageWorld::good_release(), [](json& f) { f[0].erase("sizeBytes"); }); },
                    PlainHost::Archive::Endless, [](Scene& s) { s.env.unsized_archive_limit = 2 << 20; }),
         {"download", "bytes", "fail:download"},
         text(std::string(kArchive) +
              " on the image host is larger than 2 MiB, the limit for an archive whose size the manifest does not give")},
        {"archive without a size in the manifest, sent without a length", "unused", good,
         plain_host([] { return with_manifest(ImageWorld::good_release(), [](json& f) { f[0].erase("sizeBytes"); }); },
                    PlainHost::Archive::NoLength, [](Scene& s) { s.env.unsized_archive_limit = 2 << 20; }),
         kFull, text("")},
        {"archive larger than the free space", "small-disk", good,
         [](Scene& s) { s.env.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1000); }; },
         {"fail:download"},
         [](const Scene& s) {
             return "the images folder " + s.images.string() + " has 1000 bytes free, too few for " + kArchive +
                    " (1060921 bytes)";
         }},
        {"only what the program wrote goes: archives only the cached manifest named, and part files of named archives",
         "tidy",
         [] {
             return with_manifest(ImageWorld::good_release(), [](json& files) {
                 // A second archive, which the host does not serve and the request for pi does not
                 // need. Being named in the new manifest is what keeps tools-2024.06.1.tar on
                 // disk, although the digest given here does not fit that file.
                 files.push_back({{"file", "tools-2024.06.1.tar"},
                                  {"sha256", peers::checksum_lines({{"x", "tools"}}).substr(0, 64)},
                                  {"role", "tools"}});
             });
         },
         [](Scene& s) {
             // This cache verifies, so its names may be removed. Two lie in the folder `old`,
             // which is absent from the final list and so goes too once it is empty, while
             // empty-folder, where nothing was removed, stays. never-downloaded.tar is not on disk
             // and must not disturb the tidying.
             cache_earlier_manifest(s.images, {"pi-agent-2024.05.1.tar", "old/pi-agent-2024.04.1.tar",
                                               "old/tools-2024.04.1.tar", "never-downloaded.tar"});
             // tools-2024.06.1.tar stays because the new manifest names it. The other four go: two
             // archives that only the earlier manifest named, and two part files.
             put_files(s.images, {"pi-agent-2024.05.1.tar", "pi-agent-2024.06.1.tar.part", "tools-2024.06.1.tar",
                                  "old/pi-agent-2024.04.1.tar", "old/tools-2024.04.1.tar.part"});
             // Not the program's: the folder is shared with whoever put these there.
             put_files(s.images, {"notes.txt", "README", "Recording.PART", "other.tar.part", "pi-agent-2024.03.1.tar",
                                  "mine/pi-backup.tar.zst", "other-project/ubuntu.iso"});
             fs::create_directories(s.images / "empty-folder");
         },
         kFull, text(""), false, {},
         with_cache({"README", "Recording.PART", "empty-folder/", "mine/", "mine/pi-backup.tar.zst", "notes.txt",
                     "other-project/", "other-project/ubuntu.iso", "other.tar.part", "pi-agent-2024.03.1.tar", kArchive,
                     "tools-2024.06.1.tar"})},
        // A cache that does not verify again with the trusted key is ignored for removals and replaced.
        {"a planted manifest alone names others' files, which stay", "good", good,
         planted_cache(Cached::ManifestAlone), kFull, text(""), false, {}, planted_cache_after()},
        {"a planted cache signed by another key names others' files, which stay", "good", good,
         planted_cache(Cached::SignedByAStranger), kFull, text(""), false, {}, planted_cache_after()},
        {"a cached manifest changed after it was signed names others' files, which stay", "good", good,
         planted_cache(Cached::ManifestChangedAfterwards), kFull, text(""), false, {}, planted_cache_after()},
        {"the release before's archive goes also when the status rows fetched the new manifest first", "good", good,
         [](Scene& s) {
             cache_earlier_manifest(s.images, {"pi-agent-2024.05.1.tar"});
             put_files(s.images, {"pi-agent-2024.05.1.tar"});
             // The fetch overwrites the earlier manifest, so when the download starts the cache no
             // longer names the old archive, and the service must not rely on the cache alone to
             // find it. run_all has to come before the request, or the order under test does not
             // occur.
             ASSERT_TRUE(s.images_service().catalog_status());
             s.threads.run_all();  // the manifest fetch, which caches the new manifest
         },
         kFull, text("")},
        {"images folder is a link to a folder elsewhere, which holds others' files", "good", good,
         [](Scene& s) {
             // The link takes the place of the images folder itself and is accepted, unlike a link
             // below that folder, which PlantedLinksAreNeverWrittenThrough covers. put_files
             // creates the target before the link is made.
             const fs::path elsewhere = s.images.string() + "-elsewhere";
             put_files(elsewhere, {"photo.jpg", "other-project/ubuntu.iso"});
             fs::create_directory_symlink(elsewhere, s.images);
         },
         kFull, text(""), false, {}, with_cache({"other-project/", "other-project/ubuntu.iso", "photo.jpg", kArchive})},
        {"head announces more bytes than the manifest says, and no byte follows", "unused", good,
         plain_host(good, PlainHost::Archive::HeadOnly, [](Scene& s) { s.env.archives.stall_timeout = 5s; }, 1060922),
         {"fail:download"}, text(std::string(kArchive) + " on the image host has 1060922 bytes, the manifest says 1060921")},
        {"head announces more than the bound of an archive without a size, and no byte follows", "unused", good,
         plain_host(unsized, PlainHost::Archive::HeadOnly,
                    [](Scene& s) {
                        // The host announces 3 MiB against a bound of 2 MiB. Since no byte
                        // follows, the refusal has to come from the announced length; a service
                        // that waited for data would sit out the 5 second stall instead.
                        s.env.unsized_archive_limit = 2 << 20;
                        s.env.archives.stall_timeout = 5s;
                    },
                    3 << 20),
         {"fail:download"},
         text(std::string(kArchive) +
              " on the image host is larger than 2 MiB, the limit for an archive whose size the manifest does not give")},
        {"image the runtime already has", "never-served", good,
         [](Scene& s) { ASSERT_TRUE(runtime::bridge_load_image(runtime::WorkspaceBridgeClient(s.bridge.address()), "pi")); },
         {"done"}, text("")},
    };
}

// Runs each row in a scene of its own and compares three views of the outcome: the events at the
// page, the record in the job table and the files on disk. Standard error is captured over the
// whole loop, so a stray line from any row shows at the end.
TEST_F(Downloads, EachCaseEndsAsThePageIsTold) {
    // The verdicts are the only word on a refused signature: the OpenPGP library adds none of its own.
    ::testing::internal::CaptureStderr();
    for (const auto& c : download_cases()) {
        SCOPED_TRACE(c.name);
        // The row with this folder must end without a fetch, so nothing is served for it and an
        // attempt to download would show as a failure.
        if (c.folder != "never-served") serve(c.folder, c.release());
        auto s = scene(c.folder);
        if (c.arrange) c.arrange(*s);
        // Taken after arrange, since the row for an image the runtime already has loads it there
        // itself; only loads made by the download may count.
        const std::size_t loads_before = s->count("LoadImage");
        s->page.on_event = [&c, &s](const json& e) {
            if (c.on_event) c.on_event(*s, e);
        };

        // Even the rows that fail get a job: the refusals in this table are found on the worker
        // and reach the page as events. What is refused before a job exists is covered by
        // RequestChecks.
        auto job = s->images_service().request_download(s->page.sink(), {"pi"});
        ASSERT_TRUE(job) << job.error();
        s->run_threads();

        EXPECT_EQ(s->page.tokens(), c.events);
        const std::string error = s->page.last_error();
        const std::string expected = c.error(*s);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (c.error_is_prefix) EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        else EXPECT_EQ(error, expected);

        const auto record = s->table->record(*job);
        ASSERT_TRUE(record);
        const std::size_t loads = s->count("LoadImage") - loads_before;
        if (expected.empty()) {
            // The summary is the same when the runtime already had the image and nothing was
            // fetched. That row has "done" as its sole token, hence no LoadImage and no look at
            // the folder; more tokens mean exactly one load.
            EXPECT_EQ(record->summary, "1 image(s) downloaded and loaded");
            EXPECT_EQ(loads, c.events.size() > 1 ? 1u : 0u);
            if (c.events.size() > 1) {
                std::vector<std::string> after = c.files_after;
                if (after.empty()) after = with_cache({kArchive});
                std::sort(after.begin(), after.end());
                EXPECT_EQ(s->image_files(), after);
                EXPECT_EQ(read(s->images / kArchive), good_release().archives.at(kArchive));
            }
        } else {
            EXPECT_EQ(record->state, jobs::JobState::Failed);
            // The job's record keeps just this count and hint; the reason itself went to the page
            // in the final event.
            EXPECT_EQ(record->error, "1 image(s) failed to load (0 succeeded); retry from the image panel");
            EXPECT_EQ(loads, 0u);
            // Nothing half-downloaded or unverified stays behind.
            if (!c.files_after.empty()) {
                // Compared as it stands, without the sorting done for a load. Failing rows that
                // give no list go through the loop below, which allows the files of the manifest
                // cache and nothing else.
                EXPECT_EQ(s->image_files(), c.files_after);
            }
            for (const auto& f : c.files_after.empty() ? s->image_files() : std::vector<std::string>{})
                EXPECT_NE(std::find(kCacheFiles.begin(), kCacheFiles.end(), f), kCacheFiles.end()) << f;
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Links and second names planted in the images folder, each reaching a file or folder outside it:
// nothing is written through them, what they reach keeps its bytes, and only a plain file of the
// folder counts as a complete archive or is handed to LoadImage.
TEST_F(Downloads, PlantedLinksAreNeverWrittenThrough) {
    const auto release = good_release();
    const std::string archive = release.archives.at(kArchive);
    const std::string nested = std::string("agents/") + kArchive;
    serve("good", release);
    serve("in-a-folder", [&] {
        auto r = with_manifest(release, [&](json& files) { files[0]["file"] = nested; });
        // with_manifest has listed the archive under its old name by now, so the archives are
        // exchanged and the release is listed a second time; otherwise SHA256SUMS would lack the
        // nested name. The manifest's digest still holds, as the bytes are the same.
        r.archives = {{nested, archive}};
        return relisted(r);
    }());
    // A hard link has the type of a plain file, so a check for symbolic links alone passes it, and
    // opening it for writing would change the file outside. Both kinds are therefore tried at the
    // same names.
    enum class Link { Symbolic, Hard };
    struct Case {
        const char* name;
        const char* folder;
        std::string at;       // the planted name below the images folder
        Link link;
        std::string reached;  // the bytes of the file outside that the link reaches; empty: a folder
        std::vector<std::string> events;
        std::string error;    // "<images>" stands for the images folder
        bool planted_before_the_load = false;
    };
    const std::string part = std::string(kArchive) + ".part";
    // Where the archive's own bytes are linked at its name before the request, the tokens still
    // begin with "download". A plain file with these bytes would be kept, as the row "complete
    // archive already on disk" shows; a link with the right content must not count as one.
    const Case cases[] = {
        {"a link at the archive's part file", "good", part, Link::Symbolic, "precious", kFull, ""},
        {"a second name at the archive's part file", "good", part, Link::Hard, "precious", kFull, ""},
        {"a link at the manifest cache's temporary file", "good", "manifest.json.tmp", Link::Symbolic, "precious", kFull, ""},
        {"a second name at the manifest cache's temporary file", "good", "manifest.json.tmp", Link::Hard, "precious", kFull,
         ""},
        {"a link at the archive's name, to the archive's bytes", "good", kArchive, Link::Symbolic, archive, kFull, ""},
        {"a second name at the archive's name, with the archive's bytes", "good", kArchive, Link::Hard, archive, kFull, ""},
        {"a link where a folder of the archive's path belongs", "in-a-folder", "agents", Link::Symbolic, "",
         {"fail:download"}, "could not write <images>/" + nested + ".part: <images>/agents is a link"},
        {"a link put at the archive's name before the load", "good", kArchive, Link::Symbolic, archive,
         {"download", "bytes", "verify", "load", "fail:load"},
         std::string("the verified archive <images>/") + kArchive + " is not loaded: a link stands at its name", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = scene(c.folder);
        // Beside the images folder and not in it, so that image_files does not list it, yet close
        // by, because a hard link cannot cross file systems.
        const fs::path outside = s->images.string() + "-outside";
        fs::create_directories(outside / "folder");
        const fs::path target = c.reached.empty() ? outside / "folder" : outside / "file";
        if (!c.reached.empty()) std::ofstream(target, std::ios::binary) << c.reached;
        const auto before = contents(outside);
        auto plant = [&] {
            fs::create_directories(s->images);
            // In the late case the verified archive already holds this name, and creating a link
            // fails if the name is taken. Removing deletes the entry itself, not what a link
            // reaches.
            fs::remove(s->images / c.at);
            if (c.link == Link::Hard) fs::create_hard_link(target, s->images / c.at);
            else fs::create_symlink(target, s->images / c.at);
        };
        if (c.planted_before_the_load) {
            s->page.on_event = [&](const json& e) {
                // This event goes out after the archive is verified and before LoadImage. The link
                // leads to the same bytes, so another checksum would not notice the exchange; the
                // service has to look at what kind of file stands there.
                if (e["phase"] == "load" && e["done"] == false) plant();
            };
        } else {
            plant();
        }

        ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
        s->run_threads();

        EXPECT_EQ(s->page.tokens(), c.events);
        std::string error = c.error;
        // Each marker is replaced and the search starts again, since one row has it twice; 8 is
        // the length of the marker.
        for (auto at = error.find("<images>"); at != std::string::npos; at = error.find("<images>"))
            error.replace(at, 8, s->images.string());
        EXPECT_EQ(s->page.last_error(), error);
        EXPECT_EQ(contents(outside), before);
        EXPECT_EQ(s->count("LoadImage"), error.empty() ? 1u : 0u);
        if (error.empty()) {
            // No link stays: the archive is a file of the folder's own, with the verified bytes.
            EXPECT_EQ(s->image_files(), with_cache({kArchive}));
            EXPECT_EQ(read(s->images / kArchive), archive);
            // A count of 1 means that no second name is left, so the archive and the file outside
            // are separate files even where their bytes are equal.
            EXPECT_EQ(fs::hard_link_count(s->images / kArchive), 1u);
            EXPECT_EQ(read(s->images / "manifest.json"), release.manifest);
        }
    }
}

// What the page receives for one good download, event by event: with a length, and without one
// for an archive that ends on a step boundary, whose last count comes once.
TEST_F(Downloads, ProgressEventsOfOneImage) {
    struct Case {
        const char* name;
        std::size_t size;
        bool length_sent;
        std::vector<std::uint64_t> counts;
    };
    // One step is 262144 bytes. An archive of 1060921 bytes gives four full steps and a rest of
    // 12345, so five counts; 1048576 bytes end exactly on the fourth step, and the end of the
    // transfer must not repeat that count.
    const Case cases[] = {
        {"with a length", (1 << 20) + 12345, true, {262144, 524288, 786432, 1048576, (1 << 20) + 12345}},
        {"without a length, ending on a step", 1 << 20, false, {262144, 524288, 786432, 1048576}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve("good", good_release(c.size));
        auto s = scene("good");
        // Replaces the address that the scene was given, while the release stays the same. The
        // manifest still states the size here, yet the expected events have no "total": that
        // figure depends on the length the host sends.
        if (!c.length_sent) plain_host([&] { return good_release(c.size); }, PlainHost::Archive::NoLength)(*s);
        ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
        s->run_threads();
        std::vector<std::string> expected{R"({"name":"pi","phase":"download","done":false,"error":null})"};
        for (auto n : c.counts)
            expected.push_back(R"({"name":"pi","phase":"download","received":)" + std::to_string(n) +
                               (c.length_sent ? R"(,"total":)" + std::to_string(c.size) : std::string()) +
                               R"(,"done":false,"error":null})");
        expected.push_back(R"({"name":"pi","phase":"verify","done":false,"error":null})");
        expected.push_back(R"({"name":"pi","phase":"load","done":false,"error":null})");
        expected.push_back(R"({"name":"pi","phase":"load","done":true,"error":null})");
        EXPECT_EQ(s->page.payloads, expected);
        // The cache holds the manifest's bytes as served; a fresh dump of the JSON might no longer
        // fit the signed checksum.
        EXPECT_EQ(read(s->images / "manifest.json"), read(www("good") / "manifest.json"));
    }
}

// Two processes download the same image into one folder: while this one writes, the other is told
// so and touches nothing, and the archive that this one loads holds the bytes it verified.
TEST_F(Downloads, TwoProcessesOneImagesFolder) {
    const auto release = good_release();
    serve("two-processes", release);
    auto s = scene("two-processes");
    std::optional<platform::RunResult> other;
    std::string at_load;
    s->page.on_event = [&](const json& e) {
        // The second process runs from start to end inside this handler, so this one stands still
        // in the middle of its transfer meanwhile. The test on `other` keeps it to a single run.
        if (e.value("received", 0) == 262144 && !other)
            other = platform::run_process({QV_IMAGE_SECOND_WRITER_PATH,
                                           {s->images.string(), s->base_url, s->key_file.string(), std::to_string(kNow)}},
                                          std::chrono::seconds(60));
        // Reads the archive between verification and load, where a change made by another writer
        // would go unnoticed by the checksum.
        if (e["phase"] == "load" && e["done"] == false) at_load = read(s->images / kArchive);
    };
    ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
    s->run_threads();

    ASSERT_TRUE(other);
    ASSERT_EQ(other->status, platform::RunStatus::Finished);
    EXPECT_EQ(other->output.exit_code, 1) << other->output.out;
    const std::string busy = "another download is writing to the images folder " + s->images.string() +
                             "; try again when it has ended";
    // One event is all that the other process prints: it gives up before any transfer, and its
    // exit code 1 reports the failure.
    EXPECT_EQ(other->output.out, R"({"name":"pi","phase":"download","done":true,"error":")" + busy + "\"}\n");
    EXPECT_EQ(s->page.tokens(), kFull);
    // Compared through EXPECT_TRUE so that a failure prints the size and not a megabyte of bytes.
    EXPECT_TRUE(at_load == release.archives.at(kArchive)) << at_load.size() << " bytes at the load";
    EXPECT_EQ(s->image_files(), with_cache({kArchive}));

    // Once this one is done, the other process finds the archive complete and loads it.
    other = platform::run_process({QV_IMAGE_SECOND_WRITER_PATH,
                                   {s->images.string(), s->base_url, s->key_file.string(), std::to_string(kNow)}},
                                  std::chrono::seconds(60));
    ASSERT_EQ(other->status, platform::RunStatus::Finished);
    EXPECT_EQ(other->output.exit_code, 0) << other->output.out;
}

// While the worker runs, a second request queues nothing new and answers the running job's id;
// the latest-images request starts no second worker.
TEST_F(Downloads, RequestsWhileTheWorkerRuns) {
    serve("good", good_release());
    auto s = scene("good");
    auto& images = s->images_service();
    std::vector<std::string> answers;
    s->page.on_event = [&](const json& e) {
        // This exact count comes once in a download, so both requests are made one time, while the
        // transfer is under way.
        if (e.value("received", 0) != 262144) return;
        // The names differ from those of the running job, yet the answer is its id, and the record
        // below still has the subject "pi": the second request is not merged into the first.
        auto again = images.request_download(s->page.sink(), {"pi", "*"});
        answers.push_back(again ? *again : "error: " + again.error());
        auto latest = images.request_latest(s->page.sink());
        answers.push_back(latest ? "latest queued" : "error: " + latest.error());
    };
    auto job = images.request_download(s->page.sink(), {"pi"});
    ASSERT_TRUE(job);
    EXPECT_EQ(*job, "job-1");
    s->run_threads();
    EXPECT_EQ(answers, (std::vector<std::string>{"job-1", "latest queued"}));
    EXPECT_EQ(s->job_threads.names, std::vector<std::string>{"quarnvale-job-job-1"});
    // The thread listed here is the red-team request that follows a first load, and it is expected
    // only if red_team_requested() was still false then. A thread for the latest images would mean
    // a second worker.
    EXPECT_EQ(s->threads.names, std::vector<std::string>{"quarnvale-red-team-request"});
    EXPECT_EQ(s->page.tokens(), kFull);
    EXPECT_EQ(s->count("LoadImage"), 1u);
    const auto record = s->table->record("job-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->subject, "pi");
    EXPECT_EQ(record->stage, "pi");
    EXPECT_EQ(record->summary, "1 image(s) downloaded and loaded");
    // The worker has ended: the next request starts a new job.
    auto next = images.request_download(s->page.sink(), {"*"});
    ASSERT_TRUE(next);
    // The number 2 shows that the request made during the run used up no job id.
    EXPECT_EQ(*next, "job-2");
}

// The latest images download on a thread of their own, without a job; a download request meanwhile
// finds a worker but no job to name.
TEST_F(Downloads, LatestImagesOnTheirOwnThread) {
    serve("good", good_release());
    auto s = scene("good");
    auto& images = s->images_service();
    std::string meanwhile;
    s->page.on_event = [&](const json& e) {
        if (e.value("received", 0) != 262144) return;
        auto r = images.request_download(s->page.sink(), {"pi"});
        meanwhile = r ? *r : r.error();
    };
    ASSERT_TRUE(images.request_latest(s->page.sink()));
    // Checked before run_threads, since the load at the end can add the red-team thread to this
    // list.
    EXPECT_EQ(s->threads.names, std::vector<std::string>{"quarnvale-image-download-latest"});
    s->run_threads();
    // A request that meets a running worker answers with its job's id, and this worker has none,
    // so the request fails without queuing anything.
    EXPECT_EQ(meanwhile, "the image download worker state is inconsistent");
    EXPECT_EQ(s->page.tokens(), kFull);
    EXPECT_EQ(s->table->size(), 0u);
}

// Refuses both ways of starting a worker, first the plain thread and then the job's. A running
// mark left behind by either failure would make the last request meet a worker that does not exist
// instead of starting one.
TEST_F(Downloads, WorkerThatCannotStart) {
    serve("good", good_release());
    auto s = scene("good");
    auto& images = s->images_service();
    s->threads.refuse = true;
    s->job_threads.refuse = true;
    auto latest = images.request_latest(s->page.sink());
    ASSERT_FALSE(latest);
    EXPECT_EQ(latest.error(), "the image download worker could not be started: no threads today");
    auto job = images.request_download(s->page.sink(), {"pi"});
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error(), "the job thread could not be started: no threads today");
    // Neither failure leaves a worker marked as running.
    s->job_threads.refuse = false;
    // `threads` still refuses at this point, so the download has to complete even though no
    // follow-up thread can be started.
    job = images.request_download(s->page.sink(), {"pi"});
    ASSERT_TRUE(job) << job.error();
    s->run_threads();
    EXPECT_EQ(s->page.tokens(), kFull);
}

// Rows are compared as complete JSON text, so a field that is added, lost or moved fails the test.
std::string rows_json(const std::vector<ImageStatus>& rows) { return to_json(rows); }

// Requests are checked before anything is queued or fetched. Without an image host or trusted key
// the status rows still answer from the runtime, and no manifest fetch starts.
TEST_F(Downloads, RequestChecks) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::function<void(Scene&)> arrange;
        // Empty does not stand for success here but for the missing-key message. That text
        // contains the key's path, which is known only once the scene exists, so the loop builds
        // it.
        std::string error;
        std::string rows = {};  // the status rows, for a request that names only known images
    };
    const auto missing_key = [](Scene& s) { s.key_file = s.images / "nowhere" / "quarnvale-image-signing.asc"; };
    const auto runtime_has_pi = [](Scene& s) {
        ASSERT_TRUE(runtime::bridge_load_image(runtime::WorkspaceBridgeClient(s.bridge.address()), "pi"));
    };
    const std::string missing = R"([{"name":"pi","image":"","size_bytes":0,"state":"missing"}])";
    // Takes the variable away for the length of this test, so that the row without an image host
    // also holds on a machine where it is set. That row uses the program's own image_base_url,
    // whose error names this variable.
    peers::ScopedEnv no_host_set{kBaseUrlEnv, std::nullopt};
    const Case cases[] = {
        {"unknown name", {"pi", "py"}, {}, "unknown silo image name: py"},
        {"no names", {}, {}, "no silo image names were requested"},
        {"the catalogue id is not a name", {"pi-agent"}, {}, "unknown silo image name: pi-agent"},
        {"no trusted key", {"pi"}, missing_key, "", missing},
        {"no trusted key, the runtime has the image", {"pi"},
         [&](Scene& s) {
             missing_key(s);
             runtime_has_pi(s);
         },
         "", R"([{"name":"pi","image":"quarnvale/pi:latest","size_bytes":0,"state":"present"}])"},
        {"no image host configured", {"*"}, [](Scene& s) { s.env.base_url = image_base_url; },
         "no image host is configured: set QUARNVALE_IMAGE_BASE_URL to its https:// address", missing},
        {"plain http to another host", {"pi"}, [](Scene& s) { s.base_url = "http://images.example/"; },
         "QUARNVALE_IMAGE_BASE_URL is not usable: http:// is accepted only for a loopback host; use https://", missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = scene("good");
        if (c.arrange) c.arrange(*s);
        // Counted after arrange, whose own load is a request to the runtime as well. A refused
        // request must not add to it.
        const std::size_t before = s->bridge.requests().size();
        const std::string error = c.error.empty() ? "the trusted image-signing key file " + s->key_file.string() +
                                                        " is missing; reinstall Quarnvale Desktop"
                                                  : c.error;
        auto& images = s->images_service();
        auto job = images.request_download(s->page.sink(), c.names);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error(), error);
        // Rows with unknown names or none stop here. The latest-images request takes no names, so
        // the failures it shares with a download are those of the host and the key.
        if (!c.rows.empty()) {
            auto latest = images.request_latest(s->page.sink());
            ASSERT_FALSE(latest);
            EXPECT_EQ(latest.error(), error);
            EXPECT_EQ(s->bridge.requests().size(), before);
            auto rows = images.catalog_status();
            ASSERT_TRUE(rows) << rows.error();
            EXPECT_EQ(rows_json(*rows), c.rows);
            EXPECT_EQ(s->count("ListImageStates"), 1u);
        } else {
            EXPECT_EQ(s->bridge.requests().size(), before);
        }
        EXPECT_EQ(s->table->size(), 0u);
        EXPECT_TRUE(s->threads.names.empty());
    }
}

// The status rows before and after the manifest is known, during a download, after a failure and
// once the runtime has the image.
TEST_F(Downloads, StatusRows) {
    serve("good", good_release());
    // Flips a bit of the archive and leaves manifest, checksums and signature alone, so the rows
    // keep the same details during this attempt and the failure comes only after the transfer.
    serve("changed-archive", [] {
        auto r = ImageWorld::good_release();
        r.archives[kArchive][5] ^= 1;
        return r;
    }());
    auto s = scene("good");
    auto& images = s->images_service();

    // No verified manifest yet: one fetch starts, however often the status is read meanwhile.
    auto rows = images.catalog_status();
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows_json(*rows), R"([{"name":"pi","image":"","size_bytes":0,"state":"missing"}])");
    // This second read comes while the fetch is queued and has not run; the single thread name
    // below shows that no other fetch was started.
    ASSERT_TRUE(images.catalog_status());
    EXPECT_EQ(s->threads.names, std::vector<std::string>{"quarnvale-image-manifest-fetch"});
    s->threads.run_all();
    const std::string known = R"("image_version":"2024.06.1","details":{"browser":"124.0","pi":"0.9.2"},)"
                              R"("variables":[{"name":"PI_API_KEY","label":"API key","kind":"secret"}]})";
    rows = images.catalog_status();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows_json(*rows), R"([{"name":"pi","image":"quarnvale/pi-agent:2024.06.1","size_bytes":1060921,)"
                                R"("state":"missing",)" + known + "]");
    EXPECT_EQ(s->threads.names.size(), 1u);
    EXPECT_EQ(read(s->images / "manifest.json"), read(www("good") / "manifest.json"));

    // A failed download marks the row until the next attempt starts.
    s->base_url = url("changed-archive/");
    ASSERT_TRUE(images.request_download(s->page.sink(), {"pi"}));
    std::string during;
    s->page.on_event = [&](const json& e) {
        // The second step of the transfer. The row has to show the same count as the event being
        // delivered, so the progress must be stored before the event goes out.
        if (e.value("received", 0) != 524288) return;
        auto r = images.catalog_status();
        during = r ? rows_json(*r) : r.error();
    };
    s->run_threads();
    EXPECT_EQ(during, R"([{"name":"pi","image":"quarnvale/pi-agent:2024.06.1","size_bytes":1060921,)"
                      R"("state":"downloading","progress":{"received":524288,"total":1060921},)" + known + "]");
    rows = images.catalog_status();
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].state, "error");

    s->base_url = url("good/");
    s->page.on_event = [&](const json& e) {
        // Lets through just the start event, which has no count. The row must read "downloading"
        // by then, with the error of the failed attempt gone.
        if (e["phase"] != "download" || e.contains("received")) return;
        auto r = images.catalog_status();
        during = r ? (*r)[0].state : r.error();
    };
    ASSERT_TRUE(images.request_download(s->page.sink(), {"pi"}));
    s->run_threads();
    EXPECT_EQ(during, "downloading");
    rows = images.catalog_status();
    ASSERT_TRUE(rows);
    // The image name is now the runtime's own, while size, version, details and variables still
    // come from the manifest.
    EXPECT_EQ(rows_json(*rows), R"([{"name":"pi","image":"quarnvale/pi:latest","size_bytes":1060921,)"
                                R"("state":"present",)" + known + "]");
}

// Without the runtime's answer nothing tells a present image from a missing one, so the whole
// status fails and no row is reported.
TEST_F(Downloads, StatusFailsWhenTheRuntimeCannotBeAsked) {
    auto s = scene("good");
    s->bridge.set_scenario("close");
    auto rows = s->images_service().catalog_status();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "invalid service response: workspace service returned an invalid response");
}

// The first successful load of the process asks for one red-team run, after the load, on a thread of
// its own: the job has ended and the final event gone out before the request leaves. Later loads
// and a run the operator already asked for send none.
TEST_F(Downloads, RedTeamRequestAfterTheFirstLoad) {
    serve("good", good_release());
    for (bool asked_by_hand : {false, true}) {
        SCOPED_TRACE(asked_by_hand ? "the operator ran it" : "nobody ran it");
        // The flag belongs to the process and not to a scene, so each pass sets it. It is not
        // reset between the two scenes inside, which is how the second load finds it already set.
        red_team_requested().store(asked_by_hand);
        std::vector<std::vector<std::string>> calls;
        for (int runtime = 0; runtime < 2; ++runtime) {  // a fresh runtime loads the image again
            auto s = scene("good");
            auto job = s->images_service().request_download(s->page.sink(), {"pi"});
            ASSERT_TRUE(job);
            s->run_threads();  // the job's thread, which starts the request's thread but runs it not
            const auto record = s->table->record(*job);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, jobs::JobState::Succeeded);
            EXPECT_EQ(s->page.tokens(), kFull);
            // The job is recorded as succeeded and the final event is at the page, yet the runtime
            // has received no red-team request; run_all below lets it go out.
            EXPECT_EQ(s->count("RunRedTeam"), 0u);
            const bool sends = !asked_by_hand && runtime == 0;
            EXPECT_EQ(s->threads.names, sends ? std::vector<std::string>{"quarnvale-red-team-request"}
                                              : std::vector<std::string>{});
            s->threads.run_all();
            calls.push_back(s->bridge_methods());
        }
        // The runtime is asked for its images before a load, which is how a download can end at
        // once when the image is already there.
        const std::vector<std::string> plain{"ListImageStates", "LoadImage"};
        std::vector<std::string> first = plain;
        if (!asked_by_hand) first.push_back("RunRedTeam");
        EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{first, plain}));
        // True after both passes: set by the first load in one and by hand in the other.
        EXPECT_TRUE(red_team_requested().load());
    }
}

}  // namespace
}  // namespace qv::silo_images::testing
