// The image download on a full disk: the images folder on a small file system of the test's own
// (with_small_disk.sh mounts one in a private mount namespace), which the test fills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image_world.hpp"

namespace qv::silo_images::testing {
namespace {

constexpr const char* kArchive = peers::kPiArchive;

class FullDisk : public ::testing::Test {
public:
    static void SetUpTestSuite() { keys_ = new Keys; }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    void SetUp() override {
        const char* disk = std::getenv("QV_TEST_SMALL_DISK");
        if (disk == nullptr || *disk == '\0')
            GTEST_SKIP() << "needs a small file system of its own to fill: run it through with_small_disk.sh, as root "
                            "or where user namespaces may mount a tmpfs";
        disk_ = disk;
        // Never fill a real disk.
        const auto space = fs::space(disk_);
        ASSERT_LE(space.capacity, std::uintmax_t{16} << 20) << disk_ << " is no small file system of its own";
        ASSERT_TRUE(fs::is_empty(disk_));
    }
    void TearDown() override {
        if (disk_.empty()) return;
        for (const auto& entry : fs::directory_iterator(disk_)) fs::remove_all(entry.path());
    }

    // Writes to `filler` until the file system has no byte left.
    void fill() {
        const int fd = ::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string chunk(64 << 10, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
    }

    std::unique_ptr<Scene> scene(const std::string& images, const peers::ReleaseFiles& release) {
        auto s = std::make_unique<Scene>(disk_ / images, "", keys_->key_file);
        s->plain_host = std::make_shared<PlainHost>(release, PlainHost::Archive::NoLength);
        s->base_url = s->plain_host->url();
        return s;
    }

    static peers::ReleaseFiles release() { return peers::pi_release(keys_->gpg, "signer@test", kSigned, (1 << 20) + 12345); }

    fs::path disk_;

private:
    struct Keys {
        Keys() {
            gpg.make_key("signer@test", kKeysMade);
            std::ofstream(key_file) << gpg.export_public({"signer@test"});
        }
        peers::TempDir dir;
        peers::Gpg gpg{dir.path() / "gnupg"};
        fs::path key_file = dir.path() / peers::kSigningKeyFile;
    };
    static inline Keys* keys_ = nullptr;
};

// Loading needs no space: an archive verified on disk loads although the manifest cache cannot be
// written, which is reported.
TEST_F(FullDisk, VerifiedArchiveLoadsThoughTheCacheCannotBeWritten) {
    const auto r = release();
    auto s = scene("images", r);
    fs::create_directories(s->images);
    std::ofstream(s->images / kArchive, std::ios::binary) << r.archives.at(kArchive);
    fill();

    ::testing::internal::CaptureStderr();
    auto job = s->images_service().request_download(s->page.sink(), {"pi"});
    ASSERT_TRUE(job) << job.error();
    s->run_threads();
    const std::string reported = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(s->page.tokens(), (std::vector<std::string>{"verify", "load", "done"}));
    EXPECT_EQ(s->count("LoadImage"), 1u);
    EXPECT_EQ(reported, "image download: could not write " + (s->images / "manifest.json.tmp").string() +
                            ": No space left on device\n");
    EXPECT_EQ(s->image_files(), std::vector<std::string>{kArchive});
    const auto record = s->table->record(*job);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->summary, "1 image(s) downloaded and loaded");
}

// A disk that fills while the archive streams in: the failure says why, and the part file goes.
TEST_F(FullDisk, DiskFillsDuringTheDownload) {
    auto s = scene("images", release());
    s->page.on_event = [&](const json& e) {
        if (e.value("received", 0) == 262144) fill();
    };
    ASSERT_TRUE(s->images_service().request_download(s->page.sink(), {"pi"}));
    s->run_threads();

    EXPECT_EQ(s->page.tokens(), (std::vector<std::string>{"download", "bytes", "fail:download"}));
    EXPECT_EQ(s->page.last_error(), "could not write " + (s->images / kArchive).string() +
                                        ".part: No space left on device");
    EXPECT_EQ(s->count("LoadImage"), 0u);
    EXPECT_EQ(s->image_files(), kCacheFiles);
}

}  // namespace
}  // namespace qv::silo_images::testing
