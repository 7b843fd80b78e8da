#include "platform/system/file_lock.hpp"
#include "platform/system/file_lock_os.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform::file_lock_os {

namespace {

// Why the file open at `h` is no lock file of ours, or nothing.
std::error_code not_a_lock_file(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return {win::errno_from(GetLastError()), std::generic_category()};
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return LockFileError::Link;
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) return LockFileError::NotRegular;
    return {};
}

std::intptr_t checked(win::Handle h, std::error_code& error) {
    if (!h) {
        error.assign(win::errno_from(GetLastError()), std::generic_category());
        return kNone;
    }
    if ((error = not_a_lock_file(h.get()))) return kNone;
    return reinterpret_cast<std::intptr_t>(h.release());
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::intptr_t open_lock_file(const std::filesystem::path& path, std::error_code& error) {
    // Shared opening: the lock, not the sharing mode, keeps writers apart, so every process can
    // open the file to ask. A link at the name is opened as itself, and refused.
    // In the extended form, as the other file calls take paths: a long path, or a name ending in a
    // dot, then names the same file for all of them.
    return checked(win::Handle(CreateFileW(win::extended_path(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)),
                   error);
}

std::intptr_t open_lock_file_in(std::intptr_t dir, const std::filesystem::path& name, std::error_code& error) {
    win::OwnerOnly security(win::OwnerOnly::Kind::File);
    if (!security.ok()) {
        error.assign(win::errno_from(GetLastError()), std::generic_category());
        return kNone;
    }
    return checked(win::open_relative(reinterpret_cast<HANDLE>(dir), name.native(), GENERIC_READ, kShareAll, FILE_OPEN_IF,
                                      FILE_NON_DIRECTORY_FILE, security.attributes()->lpSecurityDescriptor),
                   error);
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
