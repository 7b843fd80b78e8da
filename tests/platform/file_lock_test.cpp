#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "as_account.hpp"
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
                     pf::LockFileError::Link});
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

#ifndef _WIN32
// On a network file system flock becomes a byte-range lock, whose exclusive kind needs the file open
// for writing: the lock's descriptor is.
TEST(PlatformFileLock, TheLockFileIsOpenForWriting) {
    ScratchDir dir;
    const fs::path file = dir.path / "store.json.lock";
    std::error_code error;
    pf::FileLock lock;
    ASSERT_EQ(lock.try_lock(file, error), pf::LockResult::Taken) << error.message();
    int access = -1;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec) != file) continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        for (std::string key; info >> key;) {
            if (key != "flags:") continue;
            std::string flags;
            info >> flags;
            access = static_cast<int>(std::stol(flags, nullptr, 8) & O_ACCMODE);
        }
    }
    EXPECT_EQ(access, O_RDWR);
}

// Where an account that is not root may not open the lock's name for writing, what stands there is
// still named: another account's file, or something that is no regular file.
TEST(PlatformFileLock, WhatCannotBeOpenedForWritingIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    ScratchDir dir;
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    std::ofstream(dir.path / "roots.lock") << "";
    fs::permissions(dir.path / "roots.lock", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                    fs::perm_options::replace);
    ASSERT_EQ(::mkfifo((dir.path / "fifo.lock").c_str(), 0644), 0);
    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {"roots.lock", "the lock file belongs to another user"},
        {"fifo.lock", "the lock file is not a regular file"},
        {"missing.lock", "Permission denied"},  // not in a folder of another account's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = qv::peers::as_account(qv::peers::kNobody, [&] {
            std::error_code error;
            pf::FileLock lock;
            if (lock.try_lock(dir.path / c.name, error) != pf::LockResult::Failed) return std::string("not failed");
            return error.message();
        });
        ASSERT_TRUE(outcome) << "the child as nobody did not finish";
        EXPECT_EQ(*outcome, c.expected);
    }
    EXPECT_FALSE(fs::exists(dir.path / "missing.lock"));
}
#endif
