// The images folder's writer lock against what may stand at its name: a lock file of the user's,
// left by a writer that has gone, is taken again; anything else (a FIFO, a link, another account's
// file) is refused at once, named for the user to remove, and left as it is. An open that waited for
// a FIFO's other end would hang the download job for good.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "adapter/silo_images/images_folder.hpp"
#include "peers/fake_wsl_env.hpp"

namespace qv::silo_images {
namespace {

namespace fs = std::filesystem;

std::string described(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "nothing";
    if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(p).string();
    if (S_ISFIFO(st.st_mode)) return "fifo";
    return "file of uid " + std::to_string(st.st_uid);
}

TEST(ImagesWriterLock, OnlyAFileOfTheUsersIsTakenAsTheLock) {
    const qv::peers::TempDir scratch;
    const fs::path& base = scratch.path();
    const fs::path images = base / "images";
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directories(images);
    std::ofstream(elsewhere) << "precious";
    const fs::path lock = images / std::string(kWriterLockFile);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string outcome;  // "taken", or the refusal
        std::string left;     // what stands at the name after
        bool needs_root = false;
    };
    const std::string me = std::to_string(::geteuid());
    const Case cases[] = {
        {"a lock file of the user's", [&] { std::ofstream(lock) << ""; }, "taken", "file of uid " + me},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "could not lock the images folder: " + lock.string() + " is not a regular file; remove it", "fifo"},
        {"a link to a file elsewhere", [&] { fs::create_symlink(elsewhere, lock); },
         "could not lock the images folder: " + lock.string() + " is a link; remove it", "link to " + elsewhere.string()},
        {"a link that leads nowhere", [&] { fs::create_symlink(base / "nowhere", lock); },
         "could not lock the images folder: " + lock.string() + " is a link; remove it",
         "link to " + (base / "nowhere").string()},
        {"another account's file",
         [&] {
             std::ofstream(lock) << "";
             ASSERT_EQ(::chown(lock.c_str(), 4242, 4242), 0);
         },
         "could not lock the images folder: " + lock.string() + " belongs to another account (uid 4242); remove it",
         "file of uid 4242", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
        fs::remove(lock);
        c.plant();
        auto taken = std::async(std::launch::async, [&] {
            auto writer = FolderWriter::take(images, FolderWriter::Threads::Wait);
            return writer ? std::string("taken") : writer.error();
        });
        if (taken.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A writer for the FIFO's other end lets the stuck open go, so that the test ends.
            const int fd = ::open(lock.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "the writer waited on the FIFO";
        }
        EXPECT_EQ(taken.get(), c.outcome);
        EXPECT_EQ(described(lock), c.left);
    }
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

}  // namespace
}  // namespace qv::silo_images
