// Downloading and verifying one large image archive from a local nginx over TLS, beside the same
// work done by `curl -o` followed by `openssl dgst -sha256` on the same file, in the same run.
// The image service's figure covers the whole job: the signed documents, the archive streamed to
// disk while hashed, the checks, the rename and the load into the (fake) runtime.
//
//   ./image_download_bench [size-MiB (1024)] [rounds (3)]
//
// Goal: at least 0.9 times the combined throughput of the two programs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapter/silo_images/checksums.hpp"
#include "adapter/silo_images/image_host.hpp"
#include "adapter/silo_images/service.hpp"
#include "fake_bridge.hpp"
#include "fake_wsl_env.hpp"
#include "image_host.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `size` pseudo-random bytes in pieces and answers their SHA-256.
std::string write_archive(const fs::path& path, std::uint64_t size) {
    // This also makes the release folder that main later writes the manifest and sums into, so the
    // archive has to be written before them.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    qv::silo_images::Sha256 hash;
    constexpr std::size_t kPiece = 8 << 20;
    // The last piece may be short: 20 MiB is written as 8, 8 and 4 MiB with n = 0, 1, 2. A size of
    // zero writes an empty file and gives the digest of no bytes.
    for (std::uint64_t done = 0, n = 0; done < size; done += kPiece, ++n) {
        const std::string piece = qv::peers::pseudo_random_bytes(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done)),
                                                                 static_cast<std::uint32_t>(n));
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        // Hashing the same buffer that was just written saves reading the file back for its
        // digest.
        hash.update(piece);
    }
    return hash.hex();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // The shift turns MiB into bytes: 1024 becomes 1,073,741,824.
    const std::uint64_t size = mib << 20;

    // Declared before everything that keeps files under it, so it is destroyed after them.
    const qv::peers::TempDir scratch;
    const fs::path& root = scratch.path();
    std::printf("preparing a %llu MiB release in %s\n", static_cast<unsigned long long>(mib), root.c_str());

    const fs::path release = root / "www" / "release";
    std::string key;
    {
        // The Gpg object lives only for this block; the exported public key is all that is carried
        // out of it.
        qv::peers::Gpg gpg(root / "gnupg");
        gpg.make_key("bench@test");
        // The digest is needed first, because both the manifest and the sums list quote it.
        const std::string sha = write_archive(release / qv::peers::kPiArchive, size);
        const std::string manifest = qv::peers::pi_manifest(qv::peers::kPiArchive, sha, size);
        // Each line is a digest, two spaces and a file name, as sha256sum prints it. The list
        // covers the manifest and the archive, so the one signature over it reaches both.
        const std::string sums = qv::silo_images::sha256_hex(manifest) + "  manifest.json\n" + sha + "  " +
                                 qv::peers::kPiArchive + "\n";
        // Each of these streams is a temporary, closed at the end of its statement, so the files
        // are complete before nginx starts.
        std::ofstream(release / "manifest.json", std::ios::binary) << manifest;
        std::ofstream(release / "SHA256SUMS", std::ios::binary) << sums;
        // The signature is made over the very string written to SHA256SUMS; changing a byte of one
        // without the other would break the match.
        std::ofstream(release / "SHA256SUMS.asc", std::ios::binary) << gpg.sign(sums, "bench@test");
        key = gpg.export_public({"bench@test"});
    }
    std::ofstream(root / qv::peers::kSigningKeyFile) << key;

    qv::peers::TestCa ca(root / "ca");
    qv::peers::Nginx host(root / "nginx", {root / "www", ca.issue("image-host"), ""});
    // OpenSSL reads its default CA file from this variable, so it is set before the service makes
    // any connection. The curl command is given the same file through --cacert.
    qv::peers::ScopedEnv trust("SSL_CERT_FILE", ca.ca_file().string());
    const std::string base = host.url("release/");
    const std::string archive_url = base + qv::peers::kPiArchive;
    const fs::path curl_out = root / "curl-out" / qv::peers::kPiArchive;
    // curl -o does not create missing folders by itself.
    fs::create_directories(curl_out.parent_path());

    // The starting values are far above any real time, so the first round replaces them.
    double best_curl = 1e30, best_dgst = 1e30, best_ours = 1e30;
    for (int round = 1; round <= rounds; ++round) {
        fs::remove(curl_out);
        auto start = Clock::now();
        // Both external commands are timed with their process start-up included.
        auto fetched = qv::peers::run_command(
            {"curl", "-sS", "--fail", "--cacert", ca.ca_file().string(), "-o", curl_out.string(), archive_url});
        const double t_curl = seconds_since(start);
        start = Clock::now();
        auto digest = qv::peers::run_command({"openssl", "dgst", "-sha256", curl_out.string()});
        const double t_dgst = seconds_since(start);
        if (fetched.exit_code != 0 || digest.exit_code != 0) {
            std::fprintf(stderr, "curl or openssl failed: %s%s\n", fetched.err.c_str(), digest.err.c_str());
            return 1;
        }
        // The copy is deleted before the service runs, so the two downloads never take up disk
        // space together.
        fs::remove(curl_out);

        // A fresh images folder and runtime, so that the whole download runs again.
        const fs::path images = root / ("images-" + std::to_string(round));
        qv::peers::FakeBridge runtime;
        qv::silo_images::ImageEnvironment env = qv::silo_images::host_environment();
        // These callbacks capture locals by reference, so the locals must outlive the service; all
        // of them are declared before it in this round.
        env.base_url = [&] { return qv::silo_images::check_base_url(base); };
        env.signing_key = [&] { return root / qv::peers::kSigningKeyFile; };
        env.images_dir = [&] { return images; };
        env.bridge_address = [&] { return runtime.address(); };
        // Work handed to the job table is parked here instead of being run at once. The vector is
        // declared before the table because the table's callback refers to it.
        std::vector<std::function<void()>> held;
        env.jobs = std::make_shared<qv::jobs::JobTable>(
            [] { return std::uint64_t{0}; },
            [&held](const std::string&, std::function<void()> run) -> std::optional<std::string> {
                held.push_back(std::move(run));
                return std::nullopt;
            });
        qv::silo_images::ImageService service(env);
        std::string last;
        start = Clock::now();
        // Each payload overwrites the one before, so after the run only the final state is left to
        // test.
        auto job = service.request_download([&](std::string_view, const std::string& payload) { last = payload; }, {"pi"});
        // The parked work runs on this thread, which puts the whole download between the two clock
        // readings.
        for (auto& run : held) run();
        const double t_ours = seconds_since(start);
        // The test matches serialized text, so it depends on the key order and on the absence of
        // spaces in the payload. A refused request is reported through job.error() instead.
        if (!job || last.find("\"done\":true,\"error\":null") == std::string::npos) {
            std::fprintf(stderr, "the image download failed: %s\n", job ? last.c_str() : job.error().c_str());
            return 1;
        }
        // Done after the clock has stopped, so that clearing up is not counted and disk use does
        // not grow with the rounds.
        fs::remove_all(images);

        std::printf("round %d: curl -o %.2f s, openssl dgst %.2f s, together %.2f s; image service %.2f s\n", round,
                    t_curl, t_dgst, t_curl + t_dgst, t_ours);
        // The minima are kept separately, so the best curl and the best openssl times may come
        // from different rounds.
        best_curl = std::min(best_curl, t_curl);
        best_dgst = std::min(best_dgst, t_dgst);
        best_ours = std::min(best_ours, t_ours);
    }

    const double mb = static_cast<double>(size) / (1 << 20);
    // The two programs run one after the other, so their times add up. With 1024 MiB, 2.0 s and
    // 1.0 s this gives 341.3 MiB/s; a service time of 3.2 s gives 320 MiB/s and a ratio of 0.94.
    const double combined = mb / (best_curl + best_dgst);
    const double ours = mb / best_ours;
    std::printf("\nbest of %d rounds, %.0f MiB archive over TLS from a local nginx\n", rounds, mb);
    std::printf("  curl -o                         %8.1f MiB/s\n", mb / best_curl);
    std::printf("  openssl dgst -sha256            %8.1f MiB/s\n", mb / best_dgst);
    std::printf("  curl then openssl, combined     %8.1f MiB/s\n", combined);
    std::printf("  image service (download+verify) %8.1f MiB/s\n", ours);
    // The goal is tested on the unrounded ratio, so 0.897 prints as 0.90 and NOT MET. Missing it
    // does not change the exit code.
    std::printf("  ratio %.2f (goal: at least 0.90) %s\n", ours / combined, ours / combined >= 0.9 ? "met" : "NOT MET");
    return 0;
}
