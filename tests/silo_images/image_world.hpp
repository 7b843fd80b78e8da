// The image service's surroundings for its tests: nginx serving releases over TLS from a CA made
// here, a gpg key ring (a trusted signer, a stranger, a key that expires, a revoked key), a fake
// workspace bridge, a private images folder, a fixed time, and threads that are held until the test
// runs them on its own thread.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/jobs/job_table.hpp"
#include "adapter/silo_images/environment.hpp"
#include "adapter/silo_images/image_host.hpp"
#include "adapter/silo_images/service.hpp"
#include "fake_bridge.hpp"
#include "fake_wsl_env.hpp"
#include "image_host.hpp"
#include "tcp_server.hpp"

namespace qv::silo_images::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 2024-06-01T00:00:00Z: the keys are made in January 2024, the expiring one lasts 30 days.
inline constexpr std::uint64_t kNow = 1717200000;
inline constexpr const char* kKeysMade = "20240101T000000";
inline constexpr const char* kSigned = "20240115T000000";

// The verified manifest cache that a download leaves in the images folder.
inline const std::vector<std::string> kCacheFiles = {"SHA256SUMS", "SHA256SUMS.asc", "manifest.json"};
// The cache and `more`, in the order of Scene::image_files().
inline std::vector<std::string> with_cache(std::vector<std::string> more) {
    more.insert(more.end(), kCacheFiles.begin(), kCacheFiles.end());
    std::sort(more.begin(), more.end());
    return more;
}

// Threads the service starts, kept until run_all() runs them here, in order.
struct HeldThreads {
    std::mutex mu;
    std::vector<std::string> names;
    std::deque<std::function<void()>> pending;
    bool refuse = false;

    jobs::ThreadStarter starter() {
        return [this](const std::string& name, std::function<void()> run) -> std::optional<std::string> {
            std::lock_guard lock(mu);
            if (refuse) return std::string("no threads today");
            names.push_back(name);
            pending.push_back(std::move(run));
            return std::nullopt;
        };
    }
    void run_all() {
        for (;;) {
            std::function<void()> f;
            {
                std::lock_guard lock(mu);
                if (pending.empty()) return;
                f = std::move(pending.front());
                pending.pop_front();
            }
            f();
        }
    }
};

// The events as the page receives them: the name must be the progress event, the payload is kept.
struct PageEvents {
    std::mutex mu;
    std::vector<std::string> payloads;
    std::function<void(const json&)> on_event;  // runs on the worker, after the event is kept

    EventSink sink() {
        return [this](std::string_view event, const std::string& payload) {
            EXPECT_EQ(event, "silo-image-progress");
            {
                std::lock_guard lock(mu);
                payloads.push_back(payload);
            }
            if (on_event) on_event(json::parse(payload));
        };
    }
    // download, bytes (a run of byte counts), verify, load, done, or fail:<phase>.
    std::vector<std::string> tokens() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& p : payloads) {
            const json e = json::parse(p);
            std::string t;
            if (e["done"] == true) t = e["error"].is_null() ? "done" : "fail:" + e["phase"].get<std::string>();
            else if (e["phase"] == "download") t = e.contains("received") ? "bytes" : "download";
            else t = e["phase"];
            if (t == "bytes" && !out.empty() && out.back() == "bytes") continue;
            out.push_back(t);
        }
        return out;
    }
    std::string last_error() {
        std::lock_guard lock(mu);
        if (payloads.empty()) return "(no event)";
        const json e = json::parse(payloads.back());
        return e["error"].is_null() ? std::string() : e["error"].get<std::string>();
    }
};

// A plain-http image host of the tests' own on loopback, for what nginx does not do: an archive
// sent without a length and ended by closing the connection, one that never ends, or a head that
// announces `declared` bytes followed by none until the client hangs up.
class PlainHost {
public:
    enum class Archive { NoLength, Endless, HeadOnly };
    PlainHost(peers::ReleaseFiles release, Archive archive, std::uint64_t declared = 0)
        : release_(std::move(release)), archive_(archive), declared_(declared) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }

private:
    void serve(int fd) {
        // The whole request head: "GET /<path> HTTP/1.1\r\n...\r\n\r\n".
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            if (!server_.wait_readable(fd)) return;
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto start = head.find(" /") + 2, end = head.find(' ', start);
        const std::string path = head.substr(start, end - start);
        auto answer = [fd](const std::string& body) {
            peers::TcpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                 "\r\nConnection: close\r\n\r\n" + body);
        };
        if (path == "manifest.json") return answer(release_.manifest);
        if (path == "SHA256SUMS") return answer(release_.checksums);
        if (path == "SHA256SUMS.asc") return answer(release_.signature);
        const auto found = release_.archives.find(path);
        if (found == release_.archives.end()) {
            peers::TcpServer::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        if (archive_ == Archive::HeadOnly) {
            peers::TcpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared_) +
                                                 "\r\nConnection: close\r\n\r\n");
            while (server_.wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            return;
        }
        if (!peers::TcpServer::write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
        if (archive_ == Archive::NoLength) {
            peers::TcpServer::write_all(fd, found->second);
            return;
        }
        // Until the client hangs up.
        const std::string piece = peers::pseudo_random_bytes(64 << 10, 9);
        while (!server_.stopping() && peers::TcpServer::write_all(fd, piece)) {
        }
    }

    peers::ReleaseFiles release_;
    Archive archive_;
    std::uint64_t declared_;
    peers::TcpServer server_{"127.0.0.1", 0, [this](int fd) { serve(fd); }};  // last: stops first
};

// One service with everything around it that a case may change: a fresh fake bridge, job table,
// held threads, page and images folder. Threads still held run when the scene ends.
struct Scene {
    Scene(fs::path images_dir, std::string url, fs::path key)
        : images(std::move(images_dir)), base_url(std::move(url)), key_file(std::move(key)) {
        env.base_url = [this] { return check_base_url(base_url); };
        env.signing_key = [this] { return key_file; };
        env.images_dir = [this] { return images; };
        env.bridge_address = [this] { return bridge.address(); };
        env.unix_now = [] { return kNow; };
        env.jobs = table;
        env.start_thread = threads.starter();
        env.documents = platform::HttpGetOptions{};
        env.archives = platform::HttpGetOptions{};
    }
    ~Scene() { run_threads(); }

    ImageService& images_service() {
        if (!service) service = std::make_unique<ImageService>(env);
        return *service;
    }
    void run_threads() {
        threads.run_all();
        job_threads.run_all();
    }
    std::vector<std::string> bridge_methods() const {
        std::vector<std::string> out;
        for (const auto& r : bridge.requests()) out.push_back(json::parse(r)["method"]);
        return out;
    }
    std::size_t count(const std::string& method) const {
        const auto m = bridge_methods();
        return static_cast<std::size_t>(std::count(m.begin(), m.end(), method));
    }
    // Everything below the images folder, relative to it (folders end in "/", links in " -> "), but
    // the writers' lock file, which stays once a download has taken it.
    std::vector<std::string> image_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(images, ec); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(images).generic_string();
            if (it->is_symlink()) out.push_back(rel + " -> ");
            else if (it->is_directory()) out.push_back(rel + "/");
            else if (it->path().filename() != ".writer.lock") out.push_back(rel);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::shared_ptr<PlainHost> plain_host;  // when a case serves from a host of its own
    peers::FakeBridge bridge;
    HeldThreads threads;
    HeldThreads job_threads;
    std::shared_ptr<jobs::JobTable> table =
        std::make_shared<jobs::JobTable>([] { return kNow * 1'000'000'000ULL; }, job_threads.starter());
    PageEvents page;
    fs::path images;
    std::string base_url;
    fs::path key_file;
    ImageEnvironment env;
    std::unique_ptr<ImageService> service;
};

// The host, the key ring and the CA are made once per test program; each test makes scenes.
class ImageWorld : public ::testing::Test {
public:
    static void SetUpTestSuite() { world_ = new World; }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override { red_team_requested().store(false); }

    static const peers::Gpg& gpg() { return world_->gpg; }
    static std::string fingerprint(const std::string& who) { return world_->fingerprints.at(who); }
    static fs::path www(const std::string& folder) { return world_->dir.path() / "www" / folder; }
    static std::string url(const std::string& path) { return world_->host.url(path); }
    static fs::path key_file() { return world_->dir.path() / peers::kSigningKeyFile; }

    // A scene whose service fetches from <folder>/ of the host.
    static std::unique_ptr<Scene> scene(const std::string& folder = "good") {
        static int serial = 0;
        return std::make_unique<Scene>(world_->dir.path() / "images" / std::to_string(++serial), url(folder + "/"),
                                       key_file());
    }
    // Puts `release` at <folder>/ of the host.
    static void serve(const std::string& folder, const peers::ReleaseFiles& release) {
        fs::remove_all(www(folder));
        release.write(www(folder));
    }
    static peers::ReleaseFiles good_release(std::size_t size = (1 << 20) + 12345) {
        return peers::pi_release(world_->gpg, "signer@test", kSigned, size);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    // Members end in reverse order: the trust setting, nginx, the CA, the key ring, then the folder.
    struct World {
        World() {
            for (const char* who : {"signer@test", "stranger@test", "revoked@test"})
                fingerprints[who] = gpg.make_key(who, kKeysMade);
            fingerprints["expiring@test"] = gpg.make_key("expiring@test", kKeysMade, "30d");
            std::ofstream(dir.path() / peers::kSigningKeyFile) << gpg.export_public({"signer@test", "expiring@test"})
                                                                 << gpg.export_revoked("revoked@test");
        }
        peers::TempDir dir;
        peers::Gpg gpg{dir.path() / "gnupg"};
        std::map<std::string, std::string> fingerprints;
        peers::TestCa ca{dir.path() / "ca"};
        peers::Nginx host{dir.path() / "nginx",
                          {dir.path() / "www", ca.issue("image-host"), "    location /slow/ { limit_rate 1m; }\n"}};
        peers::ScopedEnv trust{"SSL_CERT_FILE", ca.ca_file().string()};
    };
    static inline World* world_ = nullptr;
};

// Everything below `dir` with its bytes (a folder as "/"), links not followed.
inline std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out[it->path().lexically_relative(dir).generic_string()] =
            it->is_symlink() ? "link" : it->is_directory() ? "/" : ImageWorld::read(it->path());
    return out;
}

}  // namespace qv::silo_images::testing
