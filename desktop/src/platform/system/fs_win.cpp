#include <algorithm>
#include <string>
#include <vector>

#include "platform/system/fs.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

bool vanished(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }
bool is_reparse(DWORD attributes) {
    return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes a link (any reparse point) itself, never what it names: a folder link goes with
// RemoveDirectoryW, a file link with DeleteFileW.
bool remove_link(const fs::path& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) != 0;
    return DeleteFileW(path.c_str()) != 0;
}

// Read-only files and folders refuse removal until the attribute is cleared.
void clear_read_only(const fs::path& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) && !is_reparse(attributes))
        SetFileAttributesW(path.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
}

bool remove_plain_file(const fs::path& path, DWORD attributes) {
    clear_read_only(path, attributes);
    return DeleteFileW(path.c_str()) != 0 || vanished(GetLastError());
}

// Opens the folder itself (FILE_FLAG_OPEN_REPARSE_POINT: never what a reparse point names) without
// sharing delete access, so that while it is open the folder can be neither renamed nor replaced
// by a link: its path keeps naming this folder.
win::Handle pin_folder(const fs::path& path) {
    return win::Handle(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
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
    HANDLE find = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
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
    if (pinned_is_reparse(pin.get()) || is_reparse(GetFileAttributesW(dir.c_str()))) {
        pin.reset();
        return remove_link(dir, attributes | FILE_ATTRIBUTE_DIRECTORY) ? RemoveResult::Removed : RemoveResult::Failed;
    }
    bool emptied = empty_folder(dir);
    pin.reset();
    clear_read_only(dir, attributes);
    if (!RemoveDirectoryW(dir.c_str())) return RemoveResult::Failed;
    return emptied ? RemoveResult::Removed : RemoveResult::Failed;
}

RemoveResult remove_any(const fs::path& path, DWORD attributes) {
    if (is_reparse(attributes)) {
        if (remove_link(path, attributes)) return RemoveResult::Removed;
        return vanished(GetLastError()) ? RemoveResult::Gone : RemoveResult::Failed;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return remove_folder_tree(path, attributes);
    return remove_plain_file(path, attributes) ? RemoveResult::Removed : RemoveResult::Failed;
}

}  // namespace

bool exists_nofollow(const fs::path& path) { return GetFileAttributesW(path.c_str()) != kNoAttributes; }

RemoveResult remove_tree_nofollow(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == kNoAttributes) return vanished(GetLastError()) ? RemoveResult::Gone : RemoveResult::Failed;
    return remove_any(path, attributes);
}

namespace {
// The system's error of the call that just failed, as the generic code the callers report.
std::error_code last_error() {
    const int e = win::errno_from(GetLastError());
    return {e != 0 ? e : EIO, std::generic_category()};
}

// The error of the level that could not be made; something other than a folder in the way is
// NotADirectory, as on POSIX.
std::error_code create_private(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto failed = create_private(parent)) return failed;
    }
    win::OwnerOnly security(win::OwnerOnly::Kind::Folder);
    if (!security.ok()) return last_error();
    if (CreateDirectoryW(dir.c_str(), security.attributes())) return {};
    if (GetLastError() != ERROR_ALREADY_EXISTS) return last_error();
    if (fs::is_directory(dir, ec)) return {};  // made meanwhile by someone else
    return {ENOTDIR, std::generic_category()};
}

// The error of the step that failed; a refusal of the program's own names its reason, as the POSIX
// half does, rather than whatever the system last reported.
std::error_code write_private(const fs::path& path, std::string_view data) {
    win::OwnerOnly security(win::OwnerOnly::Kind::File);
    if (!security.ok()) return last_error();
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != kNoAttributes) {
        // Never written through a link; an existing file is replaced by a new one, which gets the
        // owner-only access list when it is created.
        if (is_reparse(attributes)) return {ELOOP, std::generic_category()};
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {EISDIR, std::generic_category()};
        if (!remove_plain_file(path, attributes)) return last_error();
    }
    win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return last_error();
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

bool replace_file(const fs::path& from, const fs::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool replace_file(const fs::path& from, const fs::path& to, std::error_code& error) {
    error.clear();
    if (replace_file(from, to)) return true;
    error = last_error();
    return false;
}

std::error_code read_whole_file(const fs::path& path, std::string& out) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_reparse(attributes))
        return {EISDIR, std::generic_category()};
    win::Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {win::errno_from(GetLastError()), std::generic_category()};
    out.clear();
    char buf[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return {win::errno_from(GetLastError()), std::generic_category()};
        if (n == 0) return {};
        out.append(buf, n);
    }
}

bool remove_file(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == kNoAttributes) return false;
    if (is_reparse(attributes)) return remove_link(path, attributes);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    clear_read_only(path, attributes);
    return DeleteFileW(path.c_str()) != 0;
}

bool remove_empty_dir(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == kNoAttributes || is_reparse(attributes) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return RemoveDirectoryW(path.c_str()) != 0;
}

bool is_link_nofollow(const fs::path& path) { return is_reparse(GetFileAttributesW(path.c_str())); }

bool is_absolute_path(const fs::path& path) {
    if (path.is_absolute()) return true;
    // The C++ library here does not know shares: \\server\share\ (or with slashes) is absolute too.
    const std::wstring& p = path.native();
    auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    return p.size() > 2 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
}

bool is_dir_nofollow(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_reparse(attributes);
}

}  // namespace qv::platform
