// The images folder's writer lock against a FIFO planted at its name: the writer is refused at once
// (an open that waited for the FIFO's other end would hang the download job for good).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "adapter/silo_images/images_folder.hpp"

namespace qv::silo_images {
namespace {

namespace fs = std::filesystem;

TEST(ImagesWriterLock, AFifoAtTheLockIsRefusedAtOnce) {
    const fs::path images = fs::temp_directory_path() / ("qv-writer-lock-" + std::to_string(std::random_device{}()));
    fs::create_directories(images);
    const fs::path lock = images / std::string(kWriterLockFile);
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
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
    EXPECT_EQ(taken.get(), "could not lock the images folder: " + lock.string() + ": the lock file is not a regular file");
    EXPECT_EQ(fs::symlink_status(lock).type(), fs::file_type::fifo);
    fs::remove_all(images);
}

}  // namespace
}  // namespace qv::silo_images
