#include "platform/system/file_lock.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform {

LockResult FileLock::take(const std::filesystem::path& path, std::error_code& error, bool wait) {
    unlock();
    error.clear();
    // Shared opening: the lock, not the sharing mode, keeps writers apart, so every process can
    // open the file to ask.
    // In the extended form, as the other file calls take paths: a long path, or a name ending in a
    // dot, then names the same file for all of them.
    win::Handle h(CreateFileW(win::extended_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        error.assign(win::errno_from(GetLastError()), std::generic_category());
        return LockResult::Failed;
    }
    OVERLAPPED at{};
    const DWORD flags = wait ? LOCKFILE_EXCLUSIVE_LOCK : LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    if (!LockFileEx(h.get(), flags, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION) return LockResult::Busy;
        error.assign(win::errno_from(err), std::generic_category());
        return LockResult::Failed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h.release());
    return LockResult::Taken;
}

void FileLock::unlock() {
    if (handle_ == kNone) return;
    // Closing the handle releases the lock it holds.
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNone;
}

}  // namespace qv::platform
