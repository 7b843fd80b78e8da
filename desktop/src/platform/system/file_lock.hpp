#pragma once
// An exclusive lock on a file, shared by every process of the machine: one holder at a time, the
// others told at once that it is taken. The lock goes with the holder's handle, so a process that
// is killed leaves no lock behind; the file itself stays and is used again.
//
//   qv::platform::FileLock lock;
//   std::error_code error;
//   switch (lock.try_lock(dir / ".download.lock", error)) {
//       case qv::platform::LockResult::Taken: write(); break;   // released when `lock` ends
//       case qv::platform::LockResult::Busy: tell("in use"); break;
//       case qv::platform::LockResult::Failed: tell(error.message()); break;
//   }
//
// POSIX: flock on the file; Windows: LockFileEx on its first byte. Two handles of one process
// exclude each other as two processes do.
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace qv::platform {

enum class LockResult { Taken, Busy, Failed };

class FileLock {
public:
    FileLock() = default;
    ~FileLock() { unlock(); }
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens `path` (creating it when missing; never through a link on POSIX) and takes the lock
    // without waiting. A lock already held by this object is released first.
    LockResult try_lock(const std::filesystem::path& path, std::error_code& error) { return take(path, error, false); }
    // The same, waiting while another holder has it: Taken or Failed.
    LockResult lock(const std::filesystem::path& path, std::error_code& error) { return take(path, error, true); }
    bool held() const { return handle_ != kNone; }
    void unlock();

private:
    LockResult take(const std::filesystem::path& path, std::error_code& error, bool wait);

    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE on Windows
};

}  // namespace qv::platform
