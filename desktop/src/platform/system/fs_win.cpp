#define _CRT_RAND_S
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Every path reaches Win32 in its extended form (no MAX_PATH limit, every name reachable).
std::wstring ext(const fs::path& path) { return win::extended_path(path); }
DWORD attributes_of(const fs::path& path) { return GetFileAttributesW(ext(path).c_str()); }

bool vanished(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }
bool is_reparse(DWORD attributes) {
    return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Another handle in the way, for a moment: a reader, a scanner or indexer, or a name whose delete is
// still pending (which CREATE_NEW reports as taken).
bool in_use(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_DELETE_PENDING;
}

// Runs `attempt` again while it fails because another handle is in the way (`transient`), pausing
// 1, 2, 4 ... 256 ms in between: about half a second in all. GetLastError() is the last attempt's.
template <class Attempt, class Transient>
bool retry_while_in_use(Attempt attempt, Transient transient) {
    for (int pause_ms = 1;; pause_ms *= 2) {
        if (attempt()) return true;
        const DWORD error = GetLastError();
        if (!transient(error) || pause_ms > 256) {
            SetLastError(error);
            return false;
        }
        sleep_for(std::chrono::milliseconds(pause_ms));
    }
}

// Declared here from the documented layouts and values, which the toolchain's headers lack (in part).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kDispositionDelete = 0x1, kDispositionPosix = 0x2, kDispositionIgnoreReadOnly = 0x10;
constexpr DWORD kRenameReplace = 0x1, kRenamePosix = 0x2, kRenameIgnoreReadOnly = 0x40;
struct DispositionInfoEx {
    DWORD flags;
};

// The file system (or this Windows) does not know the call or the flags: FAT, some shares, wine,
// Windows 10 before 1809 for the read-only flags.
bool refused_kind(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Opens the entry itself (a link, never what it names) for removal or renaming.
win::Handle open_for_delete(const fs::path& path, DWORD more_access = 0) {
    return win::Handle(CreateFileW(ext(path).c_str(), DELETE | SYNCHRONIZE | more_access, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Deletes a file (or file link) by handle. The POSIX delete takes the name away at once, even while
// others hold the file open, and ignores the read-only attribute, which therefore stays as it is for
// another hard link of the file. Where that is refused, the attribute is cleared for the delete and
// set again through the handle, which still reaches the file through its other links.
bool delete_file_entry(const fs::path& path) {
    win::Handle h = open_for_delete(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!h) h = open_for_delete(path);
    if (!h) return false;
    DispositionInfoEx posix{kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly};
    if (SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &posix, sizeof posix)) return true;
    if (!refused_kind(GetLastError())) return false;
    FILE_BASIC_INFO read{};
    const bool read_only = GetFileInformationByHandleEx(h.get(), FileBasicInfo, &read, sizeof read) &&
                           (read.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // Only the attributes change: times given as zero are left as they are.
    FILE_BASIC_INFO before{}, writable{};
    before.FileAttributes = read.FileAttributes;
    writable.FileAttributes = (read.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    if (read_only && !SetFileInformationByHandle(h.get(), FileBasicInfo, &writable, sizeof writable)) return false;
    FILE_DISPOSITION_INFO plain{TRUE};
    const bool deleted = SetFileInformationByHandle(h.get(), FileDispositionInfo, &plain, sizeof plain) != 0;
    const DWORD error = GetLastError();
    if (read_only) SetFileInformationByHandle(h.get(), FileBasicInfo, &before, sizeof before);
    SetLastError(error);
    return deleted;
}

// Removes a link (any reparse point) itself, never what it names: a folder link goes with
// RemoveDirectoryW, a file link by handle.
bool remove_link(const fs::path& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(ext(path).c_str()) != 0;
    return delete_file_entry(path);
}

// Read-only folders refuse removal until the attribute is cleared (a folder has no other links).
void clear_read_only_folder(const fs::path& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !is_reparse(attributes))
        SetFileAttributesW(ext(path).c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
}

bool remove_plain_file(const fs::path& path) { return delete_file_entry(path) || vanished(GetLastError()); }

// Opens the folder itself (FILE_FLAG_OPEN_REPARSE_POINT: never what a reparse point names) without
// sharing delete access, so that while it is open the folder can be neither renamed nor replaced
// by a link: its path keeps naming this folder.
win::Handle pin_folder(const fs::path& path) {
    return win::Handle(CreateFileW(ext(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool pinned_is_reparse(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return true;
    return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

struct Entry {
    std::wstring name;
    DWORD attributes;
};

RemoveResult remove_any(const fs::path& path, DWORD attributes);

// Empties the real folder at `dir`; false when anything stayed.
bool empty_folder(const fs::path& dir) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((ext(dir) + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    std::vector<Entry> entries;
    do {
        std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        entries.push_back({std::wstring(name), data.dwFileAttributes});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    bool ok = true;
    for (const auto& e : entries)
        if (remove_any(dir / e.name, e.attributes) == RemoveResult::Failed) ok = false;
    return ok;
}

RemoveResult remove_folder_tree(const fs::path& dir, DWORD attributes) {
    win::Handle pin = pin_folder(dir);
    if (!pin) return vanished(GetLastError()) ? RemoveResult::Gone : RemoveResult::Failed;
    // Checked again through the pin: the folder may have been swapped for a link since it was listed.
    if (pinned_is_reparse(pin.get()) || is_reparse(attributes_of(dir))) {
        pin.reset();
        return remove_link(dir, attributes | FILE_ATTRIBUTE_DIRECTORY) ? RemoveResult::Removed : RemoveResult::Failed;
    }
    bool emptied = empty_folder(dir);
    pin.reset();
    clear_read_only_folder(dir, attributes);
    if (!RemoveDirectoryW(ext(dir).c_str())) return RemoveResult::Failed;
    return emptied ? RemoveResult::Removed : RemoveResult::Failed;
}

RemoveResult remove_any(const fs::path& path, DWORD attributes) {
    if (is_reparse(attributes)) {
        if (remove_link(path, attributes)) return RemoveResult::Removed;
        return vanished(GetLastError()) ? RemoveResult::Gone : RemoveResult::Failed;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return remove_folder_tree(path, attributes);
    return remove_plain_file(path) ? RemoveResult::Removed : RemoveResult::Failed;
}

}  // namespace

bool exists_nofollow(const fs::path& path) { return attributes_of(path) != kNoAttributes; }

RemoveResult remove_tree_nofollow(const fs::path& path) {
    DWORD attributes = attributes_of(path);
    if (attributes == kNoAttributes) return vanished(GetLastError()) ? RemoveResult::Gone : RemoveResult::Failed;
    return remove_any(path, attributes);
}

namespace {
// The system's error of the call that just failed, as the generic code the callers report.
std::error_code last_error() {
    const int e = win::errno_from(GetLastError());
    return {e != 0 ? e : EIO, std::generic_category()};
}

// A folder, or a link to one, is at `path`.
bool folder_at(const fs::path& path) {
    const DWORD a = attributes_of(path);
    return a != kNoAttributes && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The error of the level that could not be made; something other than a folder in the way is
// NotADirectory, as on POSIX.

std::error_code create_private(const fs::path& dir) {
    if (folder_at(dir)) return {};
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto failed = create_private(parent)) return failed;
    }
    win::OwnerOnly security(win::OwnerOnly::Kind::Folder);
    if (!security.ok()) return last_error();
    if (CreateDirectoryW(ext(dir).c_str(), security.attributes())) return {};
    if (GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
    if (folder_at(dir)) return {};  // made meanwhile by someone else
    return {ENOTDIR, std::generic_category()};
}

// The error of the step that failed; a refusal of the program's own names its reason, as the POSIX
// half does, rather than whatever the system last reported.
std::error_code write_private(const fs::path& path, std::string_view data) {
    win::OwnerOnly security(win::OwnerOnly::Kind::File);
    if (!security.ok()) return last_error();
    win::Handle file;
    std::error_code refused;
    // An existing file is replaced by a new one, which gets the owner-only access list when it is
    // created. A name whose delete is still pending (a leftover held open by someone else) frees
    // itself when they let go, so that case is tried again for a moment.
    const bool created = retry_while_in_use(
        [&] {
            const DWORD attributes = attributes_of(path);
            if (attributes != kNoAttributes) {
                // Never written through a link.
                if (is_reparse(attributes)) refused = {ELOOP, std::generic_category()};
                if (attributes & FILE_ATTRIBUTE_DIRECTORY) refused = {EISDIR, std::generic_category()};
                if (refused) {
                    SetLastError(ERROR_SUCCESS);
                    return false;
                }
                if (!remove_plain_file(path)) return false;
            }
            file.reset(CreateFileW(ext(path).c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            return static_cast<bool>(file);
        },
        [](DWORD error) { return in_use(error) || error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; });
    if (refused) return refused;
    if (!created) return last_error();
    std::size_t off = 0;
    while (off < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file.get(), data.data() + off, chunk, &written, nullptr)) return last_error();
        if (written == 0) return {EIO, std::generic_category()};
        off += written;
    }
    if (!FlushFileBuffers(file.get())) return last_error();
    return {};
}
}  // namespace

bool create_private_dirs(const fs::path& dir) { return !create_private(dir); }
bool write_private_file(const fs::path& path, std::string_view data) { return !write_private(path, data); }

bool create_private_dirs(const fs::path& dir, std::error_code& error) {
    error = create_private(dir);
    return !error;
}

bool write_private_file(const fs::path& path, std::string_view data, std::error_code& error) {
    error = write_private(path, data);
    return !error;
}

namespace {

// The POSIX rename: the name `to` moves to the new file at once, even while others hold the old
// one open (they keep reading the old file whole), and a read-only old file is replaced too.
bool rename_posix(const fs::path& from, const std::wstring& to, DWORD flags) {
    win::Handle h = open_for_delete(from);
    if (!h) return false;
    // The layout of FILE_RENAME_INFO with flags: the flags, the root folder handle, the name's
    // length in bytes and the name, which the system reads up to its terminating null.
    struct Header {
        DWORD flags;
        HANDLE root;
        DWORD length;
    };
    constexpr std::size_t name_at = offsetof(Header, length) + sizeof(DWORD);
    std::vector<unsigned char> buf(std::max(sizeof(Header), name_at + (to.size() + 1) * sizeof(WCHAR)), 0);
    const Header header{flags, nullptr, static_cast<DWORD>(to.size() * sizeof(WCHAR))};
    std::memcpy(buf.data(), &header, sizeof header);
    std::memcpy(buf.data() + name_at, to.c_str(), to.size() * sizeof(WCHAR));
    return SetFileInformationByHandle(h.get(), kFileRenameInfoEx, buf.data(), static_cast<DWORD>(buf.size())) != 0;
}

// The classic replace, where the POSIX one is refused: it fails while the old file is open, and on
// a read-only old file until the attribute is cleared.
bool rename_classic(const std::wstring& from, const std::wstring& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (error != ERROR_ACCESS_DENIED || attributes == kNoAttributes || is_reparse(attributes) ||
        !(attributes & FILE_ATTRIBUTE_READONLY) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(error);
        return false;
    }
    SetFileAttributesW(to.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

bool replace_file(const fs::path& from, const fs::path& to) {
    const std::wstring source = ext(from), target = ext(to);
    return retry_while_in_use(
        [&] {
            if (rename_posix(from, target, kRenameReplace | kRenamePosix | kRenameIgnoreReadOnly)) return true;
            if (!refused_kind(GetLastError())) return false;
            if (rename_posix(from, target, kRenameReplace | kRenamePosix)) return true;
            if (!refused_kind(GetLastError())) return false;
            return rename_classic(source, target);
        },
        // A folder in the way stays there: no use waiting for it.
        [&](DWORD error) { return in_use(error) && !is_dir_nofollow(to); });
}

bool replace_file(const fs::path& from, const fs::path& to, std::error_code& error) {
    error.clear();
    if (replace_file(from, to)) return true;
    error = last_error();
    return false;
}

std::error_code read_whole_file(const fs::path& path, std::string& out) {
    DWORD attributes = attributes_of(path);
    if (attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_reparse(attributes))
        return {EISDIR, std::generic_category()};
    // Sharing delete access, so that a save can replace the file while it is being read: this reader
    // goes on with the old file whole.
    win::Handle file;
    const bool opened = retry_while_in_use(
        [&] {
            file.reset(CreateFileW(ext(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
            return static_cast<bool>(file);
        },
        [](DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; });
    if (!opened) return {win::errno_from(GetLastError()), std::generic_category()};
    out.clear();
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return {win::errno_from(GetLastError()), std::generic_category()};
        if (n == 0) return {};
        out.append(buf, n);
    }
}

RegularRead read_regular_file(const fs::path& path, std::size_t limit, std::string& out) {
    out.clear();
    DWORD attributes = attributes_of(path);
    if (attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_reparse(attributes))
        return {{EISDIR, std::generic_category()}};
    win::Handle file;
    const bool opened = retry_while_in_use(
        [&] {
            file.reset(CreateFileW(ext(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
            return static_cast<bool>(file);
        },
        [](DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; });
    if (!opened) return {last_error()};
    // A device or a pipe (\\.\ names, or a link to one) is never read: it may not end.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return {{}, ReadRefusal::NotRegular};
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(file.get(), FileStandardInfo, &info, sizeof info)) return {last_error()};
    if (info.Directory) return {{EISDIR, std::generic_category()}};
    if (info.EndOfFile.QuadPart < 0 || static_cast<std::uint64_t>(info.EndOfFile.QuadPart) > limit)
        return {{}, ReadRefusal::TooLarge};
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
            out.clear();
            return {last_error()};
        }
        if (n == 0) return {};
        if (out.size() + n > limit) {
            out.clear();
            return {{}, ReadRefusal::TooLarge};  // it grew while being read
        }
        out.append(buf, n);
    }
}

std::error_code list_folder(const fs::path& dir, std::vector<fs::path>& names) {
    names.clear();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((ext(dir) + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return last_error();
    do {
        std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") names.emplace_back(std::wstring(name));
    } while (FindNextFileW(find, &data));
    const DWORD error = GetLastError();
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        return last_error();
    }
    return {};
}

fs::path unique_temp_path_beside(const fs::path& path, std::string_view extension) {
    // rand_s draws from the system's random source (RtlGenRandom).
    unsigned int high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) {
        static std::atomic<std::uint32_t> count{0};
        high = GetCurrentProcessId();
        low = count.fetch_add(1);
    }
    return detail::tagged_temp_path(path, static_cast<std::uint64_t>(high) << 32 | low, extension);
}

bool remove_file(const fs::path& path) {
    DWORD attributes = attributes_of(path);
    if (attributes == kNoAttributes) return false;
    if (is_reparse(attributes)) return remove_link(path, attributes);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    return delete_file_entry(path);
}

bool remove_empty_dir(const fs::path& path) {
    DWORD attributes = attributes_of(path);
    if (attributes == kNoAttributes || is_reparse(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return RemoveDirectoryW(ext(path).c_str()) != 0;
}

bool is_link_nofollow(const fs::path& path) { return is_reparse(attributes_of(path)); }

bool is_absolute_path(const fs::path& path) {
    if (path.is_absolute()) return true;
    // The C++ library here does not know shares: \\server\share\ (or with slashes) is absolute too.
    const std::wstring& p = path.native();
    auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    return p.size() > 2 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
}

bool same_path_name(const fs::path& a, const fs::path& b) {
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    if (x.size() > 0x7FFFFFFF || y.size() > 0x7FFFFFFF) return x == y;
    return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
           CSTR_EQUAL;
}

bool is_dir_nofollow(const fs::path& path) {
    DWORD attributes = attributes_of(path);
    return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_reparse(attributes);
}

}  // namespace qv::platform
