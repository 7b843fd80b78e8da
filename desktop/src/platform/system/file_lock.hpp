#pragma once
// An exclusive lock on a file, shared by every process of the machine: one holder at a time, the
// others told that it is taken, at once or after a bounded wait. The lock goes with the holder's
// handle, so a process that is killed leaves no lock behind; the file itself stays and is used again.
//
//   qv::platform::FileLock lock;
//   std::error_code error;
//   switch (lock.lock_within(dir / ".download.lock", std::chrono::seconds(5), error)) {
//       case qv::platform::LockResult::Taken: write(); break;   // released when `lock` ends
//       case qv::platform::LockResult::Busy: tell("in use"); break;
//       case qv::platform::LockResult::Failed: tell(error.message()); break;
//   }
//
// Only a regular file is used as a lock, never through a link and, on POSIX, only one of the user's
// own: anything else planted at the name (a link, a FIFO, a folder, another account's file) fails at
// once with a LockFileError, so that no open or wait can hang on it. POSIX: flock on the file, opened for
// reading and writing (on a network file system flock is a byte-range lock, whose exclusive kind
// needs write access); Windows: LockFileEx on its first byte, which read access is enough for on
// every file system. Two handles of one process exclude each other as two processes do.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/system/held_folder.hpp"

namespace qv::platform {

enum class LockResult { Taken, Busy, Failed };

// Why a file at the lock's name is not used as the lock.
enum class LockFileError { NotRegular = 1, NotOwned, Link };
const std::error_category& lock_file_category();
std::error_code make_error_code(LockFileError e);

class FileLock {
public:
    FileLock() = default;
    ~FileLock() { unlock(); }
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens `path` (creating it when missing) and takes the lock without waiting. A lock already
    // held by this object is released first.
    LockResult try_lock(const std::filesystem::path& path, std::error_code& error) {
        return lock_within(path, std::chrono::milliseconds(0), error);
    }
    // The same, waiting at most `limit` while another holder has it: Busy when it is held still.
    LockResult lock_within(const std::filesystem::path& path, std::chrono::milliseconds limit, std::error_code& error);
    // The same for the single name `name` inside the held folder `dir`: the folder that was judged,
    // whatever stands at its path now.
    LockResult lock_within(const HeldFolder& dir, const std::filesystem::path& name, std::chrono::milliseconds limit,
                           std::error_code& error);
    bool held() const { return handle_ != kNone; }
    void unlock();

private:
    LockResult take(std::intptr_t handle, std::chrono::milliseconds limit, std::error_code& error);
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
};

}  // namespace qv::platform

template <>
struct std::is_error_code_enum<qv::platform::LockFileError> : std::true_type {};
