#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// A holder that keeps the lock makes a waiter give up at its limit; one that lets go within it
// hands the lock over.
TEST(PlatformFileLock, WaitsABoundedTime) {
    ScratchDir dir;
    const fs::path file = dir.path / "store.json.lock";
    std::error_code error;
    pf::FileLock holder, waiter;
    ASSERT_EQ(holder.try_lock(file, error), pf::LockResult::Taken) << error.message();
    EXPECT_EQ(waiter.lock_within(file, std::chrono::milliseconds(100), error), pf::LockResult::Busy);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(waiter.held());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holder.unlock();
    });
    // The limit is only a safety deadline here.
    EXPECT_EQ(waiter.lock_within(file, std::chrono::seconds(60), error), pf::LockResult::Taken) << error.message();
    release.join();
    EXPECT_TRUE(waiter.held());
}

// Whatever stands at the lock's name and is not a regular file of the user's own fails at once,
// and is left as it was.
TEST(PlatformFileLock, OnlyARegularFileOfTheUsersOwnIsUsed) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        std::error_code expected;  // empty: any failure of the system's
    };
    std::vector<Case> cases = {{"a folder", [](const fs::path& p) { fs::create_directory(p); }, {}}};
#ifndef _WIN32
    cases.push_back({"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                     pf::LockFileError::NotRegular});
    cases.push_back({"a link to a regular file",
                     [&](const fs::path& p) {
                         std::ofstream(dir.path / "target") << "";
                         fs::create_symlink(dir.path / "target", p);
                     },
                     std::make_error_code(std::errc::too_many_symbolic_link_levels)});
    if (::geteuid() == 0) {
        cases.push_back({"another account's file",
                         [](const fs::path& p) {
                             std::ofstream(p) << "";
                             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                         },
                         pf::LockFileError::NotOwned});
    }
#endif
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path / ("planted-" + std::to_string(n++) + ".lock");
        c.plant(file);
        const auto type = fs::symlink_status(file).type();
        std::error_code error;
        pf::FileLock lock;
        EXPECT_EQ(lock.lock_within(file, std::chrono::seconds(60), error), pf::LockResult::Failed);
        EXPECT_TRUE(error);
        if (c.expected) {
            EXPECT_EQ(error, c.expected) << error.message();
        }
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(fs::symlink_status(file).type(), type);
    }
}
