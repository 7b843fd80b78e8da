#include "platform/system/file_lock.hpp"
#include "platform/system/file_lock_os.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform::file_lock_os {

std::intptr_t open_lock_file(const std::filesystem::path& path, std::error_code& error) {
    // Shared opening: the lock, not the sharing mode, keeps writers apart, so every process can
    // open the file to ask. A link at the name is opened as itself, and refused below.
    // In the extended form, as the other file calls take paths: a long path, or a name ending in a
    // dot, then names the same file for all of them.
    win::Handle h(CreateFileW(win::extended_path(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        error.assign(win::errno_from(GetLastError()), std::generic_category());
        return kNone;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) {
        error.assign(win::errno_from(GetLastError()), std::generic_category());
        return kNone;
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        GetFileType(h.get()) != FILE_TYPE_DISK) {
        error = LockFileError::NotRegular;
        return kNone;
    }
    return reinterpret_cast<std::intptr_t>(h.release());
}

bool try_exclusive(std::intptr_t handle, std::error_code& error) {
    error.clear();
    OVERLAPPED at{};
    if (LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return true;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION) error.assign(win::errno_from(err), std::generic_category());
    return false;
}

void close_lock_file(std::intptr_t handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace qv::platform::file_lock_os
