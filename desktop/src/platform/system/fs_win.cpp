#define _CRT_RAND_S
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/win_util.hpp"

#include <aclapi.h>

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

using win::in_use;
using win::retry_while_in_use;

// Declared here from the documented value, which the toolchain's headers lack.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
using win::kRenameIgnoreReadOnly;
using win::kRenamePosix;
using win::kRenameReplace;
using win::refused_kind;

// Opens the entry itself (a link, never what it names) for removal or renaming.
win::Handle open_for_delete(const fs::path& path, DWORD more_access = 0) {
    return win::Handle(CreateFileW(ext(path).c_str(), DELETE | SYNCHRONIZE | more_access, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Deletes a file (or file link) by handle (win::delete_by_handle: at once, read-only or not).
bool delete_file_entry(const fs::path& path) {
    win::Handle h = open_for_delete(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    if (!h) h = open_for_delete(path);
    return h && win::delete_by_handle(h.get());
}

// Removes a link (any reparse point) itself, never what it names: a folder link goes with
// RemoveDirectoryW, a file link by handle.
bool remove_link(const fs::path& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(ext(path).c_str()) != 0;
    return delete_file_entry(path);
}

bool remove_plain_file(const fs::path& path) { return delete_file_entry(path) || vanished(GetLastError()); }

}  // namespace

bool exists_nofollow(const fs::path& path) { return attributes_of(path) != kNoAttributes; }

PathKind path_kind(const fs::path& path) {
    DWORD attributes = attributes_of(path);
    if (attributes == kNoAttributes) return vanished(GetLastError()) ? PathKind::Missing : PathKind::Unknown;
    if (is_reparse(attributes)) {
        // What the link leads to.
        win::Handle target(CreateFileW(ext(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!target) return vanished(GetLastError()) ? PathKind::Missing : PathKind::Unknown;
        FILE_BASIC_INFO info{};
        if (!GetFileInformationByHandleEx(target.get(), FileBasicInfo, &info, sizeof info)) return PathKind::Unknown;
        attributes = info.FileAttributes;
    }
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::Folder : PathKind::File;
}

namespace {
// The system's error of the call that just failed, as the generic code the callers report.
std::error_code last_error() {
    const int e = win::errno_from(GetLastError());
    return {e != 0 ? e : EIO, std::generic_category()};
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

bool create_private_dirs(const fs::path& dir) {
    std::error_code error;
    return create_private_dirs(dir, error);
}
bool write_private_file(const fs::path& path, std::string_view data) { return !write_private(path, data); }

bool create_private_dirs(const fs::path& dir, std::error_code& error) {
    const FolderJudgement judged = judge_own_folder(dir, Missing::Make);
    error = judged.error;
    return static_cast<bool>(judged);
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
    std::vector<unsigned char> buf = win::rename_information(flags, nullptr, to);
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

namespace {

// Opens `path` for reading, EISDIR for a folder. Sharing delete access, so that a save can replace
// the file while it is being read: this reader goes on with the old file whole.
std::error_code open_for_reading(const fs::path& path, win::Handle& file) {
    DWORD attributes = attributes_of(path);
    if (attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_reparse(attributes))
        return {EISDIR, std::generic_category()};
    const bool opened = retry_while_in_use(
        [&] {
            file.reset(CreateFileW(ext(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
            return static_cast<bool>(file);
        },
        [](DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; });
    if (!opened) return last_error();
    return {};
}

}  // namespace

std::error_code read_whole_file(const fs::path& path, std::string& out) {
    win::Handle file;
    if (auto failed = open_for_reading(path, file)) return failed;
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
    win::Handle file;
    if (auto failed = open_for_reading(path, file)) return {failed};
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
