#include "platform/system/plain_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform {

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::error_code os_error(DWORD error) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return errno_code(EEXIST);
    const int e = win::errno_from(error);
    return errno_code(e != 0 ? e : EIO);
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_int(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// Why the file open at `h` (at `name`) is not a plain file of one name, or nothing. While it is
// open without shared delete access its name cannot move to another file, so the name's attributes
// count too: some systems (wine) show a link as a reparse point there and nowhere else.
std::error_code not_plain(HANDLE h, const std::wstring& name) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return os_error(GetLastError());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool tagged = GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
                        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    const DWORD by_name = GetFileAttributesW(name.c_str());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || tagged ||
        (by_name != INVALID_FILE_ATTRIBUTES && (by_name & FILE_ATTRIBUTE_REPARSE_POINT)))
        return errno_code(ELOOP);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return errno_code(EISDIR);
    if (GetFileType(h) != FILE_TYPE_DISK) return errno_code(EINVAL);
    if (info.nNumberOfLinks != 1) return errno_code(EMLINK);
    return {};
}

// A name that another handle still holds (a delete still pending on it, a scanner reading it)
// comes free once they let go.
bool in_use(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_DELETE_PENDING;
}

}  // namespace

std::optional<PlainFile> PlainFile::create_new(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    const std::wstring name = win::extended_path(path);
    // Tried again for about half a second (pauses of 1, 2, 4 ... 256 ms) while the name is in use.
    for (int pause_ms = 1;; pause_ms *= 2) {
        const DWORD attributes = GetFileAttributesW(name.c_str());
        DWORD failed = ERROR_SUCCESS;
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                error = errno_code(EISDIR);
                return std::nullopt;
            }
            // Only the entry goes: a reparse point is removed itself, a hard link leaves the file's
            // other names as they are.
            if (!remove_file(path) && exists_nofollow(path)) failed = GetLastError();
        }
        if (failed == ERROR_SUCCESS) {
            const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                PlainFile file(as_int(h));
                if ((error = not_plain(h, name))) return std::nullopt;
                return file;
            }
            failed = GetLastError();
        }
        if (!in_use(failed) || pause_ms > 256) {
            error = os_error(failed);
            return std::nullopt;
        }
        sleep_for(std::chrono::milliseconds(pause_ms));
    }
}

std::optional<PlainFile> PlainFile::open_existing(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    // The entry itself, never what a reparse point names; a folder opens too, to be told apart.
    // Nobody may write, rename or remove the file while it is open here.
    const std::wstring name = win::extended_path(path);
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = os_error(GetLastError());
        return std::nullopt;
    }
    PlainFile file(as_int(h));
    if ((error = not_plain(h, name))) return std::nullopt;
    return file;
}

PlainFile::~PlainFile() {
    if (handle_ != kNone) CloseHandle(as_handle(handle_));
}

bool PlainFile::write(std::string_view bytes, std::error_code& error) {
    error.clear();
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
            error = os_error(GetLastError());
            return false;
        }
        if (written == 0) {
            error = errno_code(EIO);
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::optional<std::size_t> PlainFile::read(char* buffer, std::size_t size, std::error_code& error) {
    error.clear();
    DWORD n = 0;
    if (!ReadFile(as_handle(handle_), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n, nullptr)) {
        error = os_error(GetLastError());
        return std::nullopt;
    }
    return n;
}

bool PlainFile::close(std::error_code& error) {
    error.clear();
    if (handle_ == kNone) return true;
    const HANDLE h = as_handle(handle_);
    handle_ = kNone;
    if (CloseHandle(h)) return true;
    error = os_error(GetLastError());
    return false;
}

}  // namespace qv::platform
