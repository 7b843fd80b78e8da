#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/system/file_lock.hpp"

namespace pf = qv::platform;
namespace fs = std::filesystem;

namespace {

struct ScratchDir {
    ScratchDir() : path(fs::temp_directory_path() / ("qv-file-lock-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

}  // namespace

// One holder at a time, whichever handle asks (two handles of one process exclude each other as two
// processes do); the lock moves with its object and goes with it.
TEST(PlatformFileLock, OneHolderAtATime) {
    ScratchDir dir;
    const fs::path file = dir.path / ".writer.lock";
    std::error_code error;
    pf::FileLock first, second;
    ASSERT_EQ(first.try_lock(file, error), pf::LockResult::Taken) << error.message();
    EXPECT_TRUE(first.held());
    EXPECT_EQ(second.try_lock(file, error), pf::LockResult::Busy);
    EXPECT_FALSE(second.held());
    {
        pf::FileLock moved(std::move(first));
        EXPECT_FALSE(first.held());
        EXPECT_EQ(second.try_lock(file, error), pf::LockResult::Busy);
    }
    ASSERT_EQ(second.try_lock(file, error), pf::LockResult::Taken) << error.message();
    second.unlock();
    ASSERT_EQ(first.try_lock(file, error), pf::LockResult::Taken) << error.message();
    EXPECT_TRUE(fs::is_regular_file(file));  // the file stays for the next holder
}

TEST(PlatformFileLock, MissingFolderFails) {
    ScratchDir dir;
    std::error_code error;
    pf::FileLock lock;
    EXPECT_EQ(lock.try_lock(dir.path / "nowhere" / ".writer.lock", error), pf::LockResult::Failed);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(lock.held());
}
