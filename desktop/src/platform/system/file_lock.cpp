/*
 * Takes an exclusive file lock by polling, on top of per-OS calls that open, try and close the
 * file. Both lock_within forms drop a lock already held, open the file and pass the handle to
 * take, which stores it in the object on success and closes it otherwise. From then on the open
 * handle is the lock, and unlock gives it up.
 */
#include "platform/system/file_lock.hpp"

#include <algorithm>
#include <string>

#include "platform/system/clock.hpp"
#include "platform/system/file_lock_os.hpp"

namespace qv::platform {

namespace {

// Gives LockFileError values a text of their own, so that callers report them through
// std::error_code just like system errors.
class LockFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "lock file"; }
    std::string message(int value) const override {
        switch (static_cast<LockFileError>(value)) {
            case LockFileError::NotRegular: return "the lock file is not a regular file";
            case LockFileError::NotOwned: return "the lock file belongs to another user";
            case LockFileError::Link: return "the lock file is a link";
        }
        return "the lock file cannot be used";
    }
};

}  // namespace

const std::error_category& lock_file_category() {
    // Error categories are compared by address, so one instance has to serve every code.
    static const LockFileCategory category;
    return category;
}

std::error_code make_error_code(LockFileError e) { return {static_cast<int>(e), lock_file_category()}; }

LockResult FileLock::lock_within(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                 std::error_code& error) {
    // Must come before the open: two handles of one process exclude each other, so with the old
    // one still open, locking the same file again would end in Busy.
    unlock();
    error.clear();
    return take(file_lock_os::open_lock_file(path, error), limit, error);
}

LockResult FileLock::lock_within(const HeldFolder& dir, const std::filesystem::path& name, std::chrono::milliseconds limit,
                                 std::error_code& error) {
    unlock();
    error.clear();
    if (!dir.held() || !is_entry_name(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return LockResult::Failed;
    }
    return take(file_lock_os::open_lock_file_in(dir.native_handle(), name, error), limit, error);
}

LockResult FileLock::take(std::intptr_t handle, std::chrono::milliseconds limit, std::error_code& error) {
    if (handle == file_lock_os::kNone) return LockResult::Failed;
    // Asked again in short steps rather than waited on: the systems' own waits have no bound.
    const TimePoint deadline = now() + limit;
    Duration step = std::chrono::milliseconds(1);
    for (;;) {
        // The attempt comes before the look at the clock, so a limit of zero still gets one try.
        if (file_lock_os::try_exclusive(handle, error)) {
            handle_ = handle;
            return LockResult::Taken;
        }
        const Duration left = deadline - now();
        if (error || left <= Duration::zero()) {
            file_lock_os::close_lock_file(handle);
            return error ? LockResult::Failed : LockResult::Busy;
        }
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, each cut to the time left. With a
        // limit of 10 ms they are about 1, 2, 4 and 3, and a last attempt follows at the deadline.
        sleep_for(std::min(step, left));
        step = std::min<Duration>(step * 2, std::chrono::milliseconds(50));
    }
}

void FileLock::unlock() {
    if (handle_ == kNone) return;
    // Closing the handle releases the lock it holds.
    file_lock_os::close_lock_file(handle_);
    // Makes a second unlock, or the destructor after one, do nothing instead of closing a handle
    // value that the system may have given out again.
    handle_ = kNone;
}

}  // namespace qv::platform
