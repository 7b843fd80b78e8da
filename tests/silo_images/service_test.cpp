#include "adapter/silo_images/service.hpp"

#include <gtest/gtest.h>

#include "adapter/runtime/bridge.hpp"
#include "image_world.hpp"

namespace qv::silo_images::testing {
namespace {

constexpr const char* kArchive = peers::kPiArchive;
using Downloads = ImageWorld;

peers::ReleaseFiles resigned(peers::ReleaseFiles r, const std::string& signer, const std::string& digest = "SHA256") {
    r.signature = ImageWorld::gpg().sign(r.checksums, signer, kSigned, digest);
    return r;
}

// The release with SHA256SUMS written anew for its current files, and signed again.
peers::ReleaseFiles relisted(peers::ReleaseFiles r) {
    std::vector<std::pair<std::string, std::string>> files{{"manifest.json", r.manifest}};
    for (const auto& [path, bytes] : r.archives) files.emplace_back(path, bytes);
    r.checksums = peers::checksum_lines(files);
    return resigned(std::move(r), "signer@test");
}

struct DownloadCase {
    std::string name;
    std::string folder;                                     // where the host serves the case's release
    std::function<peers::ReleaseFiles()> release;           // what the host serves there
    std::function<void(Scene&)> arrange = [](Scene&) {};    // anything else before the request
    std::vector<std::string> events;
    std::function<std::string()> error;                     // the final event's error; empty for a load
    bool error_is_prefix = false;
    std::function<void(Scene&, const json&)> on_event = {}; // on the worker, for every event
};

const std::vector<std::string> kFull = {"download", "bytes", "verify", "load", "done"};
std::function<std::string()> text(std::string t) {
    return [t] { return t; };
}

std::vector<DownloadCase> download_cases() {
    const auto good = [] { return ImageWorld::good_release(); };
    return {
        {"good set", "good", good, {}, kFull, text("")},
        {"signed by another key", "stranger", [] { return resigned(ImageWorld::good_release(), "stranger@test"); }, {},
         {"fail:verify"}, text("SHA256SUMS.asc is not signed by the trusted image-signing key")},
        {"signed by a key that has expired", "expired",
         [] { return resigned(ImageWorld::good_release(), "expiring@test"); }, {}, {"fail:verify"},
         [] {
             return "SHA256SUMS.asc cannot be trusted: the image-signing key " + ImageWorld::fingerprint("expiring@test") +
                    " has expired";
         }},
        {"signed by a revoked key", "revoked", [] { return resigned(ImageWorld::good_release(), "revoked@test"); }, {},
         {"fail:verify"},
         [] {
             return "SHA256SUMS.asc cannot be trusted: the image-signing key " + ImageWorld::fingerprint("revoked@test") +
                    " has been revoked";
         }},
        {"signed with SHA-1", "sha1", [] { return resigned(ImageWorld::good_release(), "signer@test", "SHA1"); }, {},
         {"fail:verify"}, text("SHA256SUMS.asc is made with the SHA-1 hash, which is too weak to be trusted")},
        {"signature over another file", "other-file",
         [] {
             auto r = ImageWorld::good_release();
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
             r.checksums = peers::checksum_lines({{kArchive, r.archives.at(kArchive)}});
             return resigned(r, "signer@test");
         },
         {}, {"fail:verify"}, text("SHA256SUMS does not list manifest.json")},
        {"manifest hash wrong", "changed-manifest",
         [] {
             auto r = ImageWorld::good_release();
             r.manifest += " ";
             return r;
         },
         {}, {"fail:verify"}, text("manifest.json does not match its checksum in SHA256SUMS")},
        {"manifest not JSON", "not-json",
         [] {
             auto r = ImageWorld::good_release();
             r.manifest = "{\"files\": [oops]}\n";
             return relisted(r);
         },
         {}, {"fail:verify"}, text("image-host manifest.json is not valid JSON: expected value at line 1 column 12")},
        {"manifest and SHA256SUMS disagree on the archive", "disagree",
         [] {
             auto r = ImageWorld::good_release();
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
             r.checksums.append((1 << 20) - r.checksums.size() + 1, '\n');
             return r;
         },
         {}, {"fail:download"}, text("SHA256SUMS from the image host is larger than 1 MiB")},
        {"archive longer than the manifest says", "longer-archive",
         [] {
             auto r = ImageWorld::good_release();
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
             std::ofstream(s.images / kArchive, std::ios::binary) << ImageWorld::good_release().archives.at(kArchive);
         },
         {"verify", "load", "done"}, text("")},
        {"stale archive on disk is replaced", "stale", good,
         [](Scene& s) {
             fs::create_directories(s.images);
             std::ofstream(s.images / kArchive, std::ios::binary) << "an older archive";
         },
         kFull, text("")},
        {"image the runtime already has", "never-served", good,
         [](Scene& s) { ASSERT_TRUE(runtime::bridge_load_image(runtime::WorkspaceBridgeClient(s.bridge.address()), "pi")); },
         {"done"}, text("")},
    };
}

TEST_F(Downloads, EachCaseEndsAsThePageIsTold) {
    for (const auto& c : download_cases()) {
        SCOPED_TRACE(c.name);
        if (c.folder != "never-served") serve(c.folder, c.release());
        auto s = scene(c.folder);
        if (c.arrange) c.arrange(*s);
        const std::size_t loads_before = s->count("LoadImage");
        s->page.on_event = [&c, &s](const json& e) {
            if (c.on_event) c.on_event(*s, e);
        };

        auto job = s->images_service().request_download(s->page.sink(), {"pi"});
        ASSERT_TRUE(job) << job.error();
        s->run_threads();

        EXPECT_EQ(s->page.tokens(), c.events);
        const std::string error = s->page.last_error();
        if (c.error_is_prefix) EXPECT_EQ(error.rfind(c.error(), 0), 0u) << error;
        else EXPECT_EQ(error, c.error());

        const auto record = s->table->record(*job);
        ASSERT_TRUE(record);
        const std::size_t loads = s->count("LoadImage") - loads_before;
        if (c.error().empty()) {
            EXPECT_EQ(record->summary, "1 image(s) downloaded and loaded");
            EXPECT_EQ(loads, c.events.size() > 1 ? 1u : 0u);
            if (c.events.size() > 1) {
                EXPECT_EQ(s->image_files(), (std::vector<std::string>{"manifest.json", kArchive}));
                EXPECT_EQ(read(s->images / kArchive), good_release().archives.at(kArchive));
            }
        } else {
            EXPECT_EQ(record->state, jobs::JobState::Failed);
            EXPECT_EQ(record->error, "1 image(s) failed to load (0 succeeded); retry from the image panel");
            EXPECT_EQ(loads, 0u);
            // Nothing half-downloaded or unverified stays behind.
            for (const auto& f : s->image_files()) EXPECT_EQ(f, "manifest.json");
        }
    }
}

// What the page receives for one good download, event by event.
TEST_F(Downloads, ProgressEventsOfOneImage) {
    constexpr std::size_t kSize = (1 << 20) + 12345;
    serve("good", good_release(kSize));
    auto s = scene("good");
    ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
    s->run_threads();
    const std::string total = std::to_string(kSize);
    auto bytes = [&](std::uint64_t n) {
        return R"({"name":"pi","phase":"download","received":)" + std::to_string(n) + R"(,"total":)" + total +
               R"(,"done":false,"error":null})";
    };
    EXPECT_EQ(s->page.payloads, (std::vector<std::string>{
                                    R"({"name":"pi","phase":"download","done":false,"error":null})",
                                    bytes(262144),
                                    bytes(524288),
                                    bytes(786432),
                                    bytes(1048576),
                                    bytes(kSize),
                                    R"({"name":"pi","phase":"verify","done":false,"error":null})",
                                    R"({"name":"pi","phase":"load","done":false,"error":null})",
                                    R"({"name":"pi","phase":"load","done":true,"error":null})",
                                }));
    EXPECT_EQ(read(s->images / "manifest.json"), read(www("good") / "manifest.json"));
}


// While the worker runs, a second request queues nothing new and answers the running job's id;
// the latest-images request starts no second worker.
TEST_F(Downloads, RequestsWhileTheWorkerRuns) {
    serve("good", good_release());
    auto s = scene("good");
    auto& images = s->images_service();
    std::vector<std::string> answers;
    s->page.on_event = [&](const json& e) {
        if (e.value("received", 0) != 262144) return;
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
    EXPECT_TRUE(s->threads.names.empty());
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
    EXPECT_EQ(s->threads.names, std::vector<std::string>{"quarnvale-image-download-latest"});
    s->run_threads();
    EXPECT_EQ(meanwhile, "the image download worker state is inconsistent");
    EXPECT_EQ(s->page.tokens(), kFull);
    EXPECT_EQ(s->table->size(), 0u);
}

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
    job = images.request_download(s->page.sink(), {"pi"});
    ASSERT_TRUE(job) << job.error();
    s->run_threads();
    EXPECT_EQ(s->page.tokens(), kFull);
}

// Requests are checked before anything is queued or fetched.
TEST_F(Downloads, RequestChecks) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::function<void(Scene&)> arrange;
        std::string error;
    };
    const auto missing_key = [](Scene& s) { s.key_file = s.images / "nowhere" / "quarnvale-image-signing.asc"; };
    const Case cases[] = {
        {"unknown name", {"pi", "py"}, {}, "unknown silo image name: py"},
        {"no names", {}, {}, "no silo image names were requested"},
        {"the catalogue id is not a name", {"pi-agent"}, {}, "unknown silo image name: pi-agent"},
        {"no trusted key", {"pi"}, missing_key, ""},
        {"plain http to another host", {"pi"}, [](Scene& s) { s.base_url = "http://images.example/"; },
         "QUARNVALE_IMAGE_BASE_URL is not usable: http:// is accepted only for a loopback host; use https://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = scene("good");
        if (c.arrange) c.arrange(*s);
        const std::string error = c.error.empty() ? "the trusted image-signing key file " + s->key_file.string() +
                                                        " is missing; reinstall Quarnvale Desktop"
                                                  : c.error;
        auto& images = s->images_service();
        auto job = images.request_download(s->page.sink(), c.names);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error(), error);
        if (!c.names.empty() && c.names.back() != "py" && c.names.back() != "pi-agent") {
            auto latest = images.request_latest(s->page.sink());
            ASSERT_FALSE(latest);
            EXPECT_EQ(latest.error(), error);
            auto rows = images.catalog_status();
            ASSERT_FALSE(rows);
            EXPECT_EQ(rows.error(), error);
        }
        EXPECT_EQ(s->table->size(), 0u);
        EXPECT_TRUE(s->threads.names.empty());
        EXPECT_TRUE(s->bridge.requests().empty());
    }
}

std::string rows_json(const std::vector<ImageStatus>& rows) { return to_json(rows); }

// The status rows before and after the manifest is known, during a download, after a failure and
// once the runtime has the image.
TEST_F(Downloads, StatusRows) {
    serve("good", good_release());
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
        if (e["phase"] != "download" || e.contains("received")) return;
        auto r = images.catalog_status();
        during = r ? (*r)[0].state : r.error();
    };
    ASSERT_TRUE(images.request_download(s->page.sink(), {"pi"}));
    s->run_threads();
    EXPECT_EQ(during, "downloading");
    rows = images.catalog_status();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows_json(*rows), R"([{"name":"pi","image":"quarnvale/pi:latest","size_bytes":1060921,)"
                                R"("state":"present",)" + known + "]");
}

TEST_F(Downloads, StatusFailsWhenTheRuntimeCannotBeAsked) {
    auto s = scene("good");
    s->bridge.set_scenario("close");
    auto rows = s->images_service().catalog_status();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "invalid service response: workspace service returned an invalid response");
}

// The first successful load of the process asks for one red-team run, after the load; later loads
// and a run the operator already asked for send none.
TEST_F(Downloads, RedTeamRequestAfterTheFirstLoad) {
    serve("good", good_release());
    for (bool asked_by_hand : {false, true}) {
        SCOPED_TRACE(asked_by_hand ? "the operator ran it" : "nobody ran it");
        red_team_requested().store(asked_by_hand);
        std::vector<std::vector<std::string>> calls;
        for (int runtime = 0; runtime < 2; ++runtime) {  // a fresh runtime loads the image again
            auto s = scene("good");
            ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
            s->run_threads();
            calls.push_back(s->bridge_methods());
        }
        const std::vector<std::string> plain{"ListImageStates", "LoadImage"};
        std::vector<std::string> first = plain;
        if (!asked_by_hand) first.push_back("RunRedTeam");
        EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{first, plain}));
        EXPECT_TRUE(red_team_requested().load());
    }
}

}  // namespace
}  // namespace qv::silo_images::testing
