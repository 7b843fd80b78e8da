#include <winternl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/held_folder.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

using win::Handle;

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Not FILE_SHARE_DELETE: while held, the folder can be neither renamed nor removed by anyone else.
constexpr DWORD kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
// Tried first, then without the attributes, then without both: a folder that we may only empty is
// still held and emptied.
constexpr DWORD kFolderAccessTries[] = {kFolderAccess | DELETE | FILE_WRITE_ATTRIBUTES, kFolderAccess | DELETE,
                                        kFolderAccess};

HANDLE raw(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool vanished(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }
bool is_reparse(DWORD attributes) {
    return attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

HeldFolder::Status status_from(DWORD error) {
    if (vanished(error)) return HeldFolder::Status::Missing;
    if (error == ERROR_DIRECTORY) return HeldFolder::Status::NotAFolder;
    return HeldFolder::Status::Failed;
}

DWORD attributes_of(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ? info.FileAttributes : kNoAttributes;
}

// By its path as well: wine opens the target of a host link even when asked for the link itself, and
// only the path's attributes show it. The folders above are held, so the path still leads there.
DWORD attributes_by_path(const fs::path& path) { return GetFileAttributesW(win::extended_path(path).c_str()); }

// Opens `name` inside the folder open at `dir`, never through a link; the system's error is left in
// GetLastError().
Handle open_relative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG options) {
    return win::open_relative(dir, name, access, share, FILE_OPEN, options);
}

struct Listed {
    std::wstring name;
    DWORD attributes;
};

// The same listing as FindFirstFileExW's basic one, taken through the handle.
std::optional<std::vector<Listed>> list(HANDLE dir) {
    std::vector<LONGLONG> buf(8192);  // 64 KiB, aligned for the records
    const DWORD size = static_cast<DWORD>(buf.size() * sizeof(LONGLONG));
    std::vector<Listed> out;
    for (auto kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
        if (!GetFileInformationByHandleEx(dir, kind, buf.data(), size)) {
            if (GetLastError() == ERROR_NO_MORE_FILES) return out;
            return std::nullopt;
        }
        const auto* at = reinterpret_cast<const unsigned char*>(buf.data());
        for (;;) {
            const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
            std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") out.push_back({std::move(name), e->FileAttributes});
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
}

// Opens a folder for holding with the most of kFolderAccessTries that is granted. Delete access is
// also given up for a sharing violation: a handle elsewhere that does not share it (a shell whose
// current folder this is) must not keep the folder from being walked and emptied.
template <class Open>
Handle open_folder_handle(Open open) {
    Handle h;
    for (DWORD access : kFolderAccessTries) {
        h = open(access);
        if (h) break;
        const DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    }
    return h;
}

// The volume and file index of what is open at `h`; nothing when they cannot be read.
std::optional<std::pair<DWORD, ULONGLONG>> file_id(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber, (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// What the folder just opened at `h` is: held, or a link, or no folder.
HeldFolder::Status check_opened(HANDLE h, const fs::path& path, bool links_refused) {
    const DWORD attributes = attributes_of(h);
    if (attributes == kNoAttributes) return HeldFolder::Status::Failed;
    if (links_refused && (is_reparse(attributes) || is_reparse(attributes_by_path(path)))) return HeldFolder::Status::Link;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return HeldFolder::Status::NotAFolder;
    return HeldFolder::Status::Held;
}

RemoveResult removed_or(DWORD error) { return vanished(error) ? RemoveResult::Gone : RemoveResult::Failed; }

// Removes `name` inside `dir` (held at `handle`); `listed` is what the listing said of it, if known.
RemoveResult remove_named(const HeldFolder& dir, HANDLE handle, const std::wstring& name, DWORD listed,
                          bool folders_too) {
    Handle h = open_relative(handle, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, 0);
    if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = open_relative(handle, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, 0);
    if (!h) return removed_or(GetLastError());
    const DWORD attributes = attributes_of(h.get());
    if (attributes == kNoAttributes) return RemoveResult::Failed;
    if (is_reparse(attributes)) return win::delete_by_handle(h.get()) ? RemoveResult::Removed : removed_or(GetLastError());
    // A link that the handle does not show (wine): removing through the handle would remove its target.
    if (is_reparse(listed) || is_reparse(attributes_by_path(dir.path() / name))) return RemoveResult::Failed;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return win::delete_by_handle(h.get()) ? RemoveResult::Removed : removed_or(GetLastError());
    if (!folders_too) return RemoveResult::Failed;
    h.reset();
    HeldFolder child = dir.open_folder(name);
    if (child.status() == HeldFolder::Status::Missing) return RemoveResult::Gone;
    if (!child.held()) return RemoveResult::Failed;  // changed since the look above: the next try sees it afresh
    const bool emptied = child.remove_contents();
    const RemoveResult self = child.remove_self();
    return emptied && self == RemoveResult::Removed ? RemoveResult::Removed : RemoveResult::Failed;
}

}  // namespace

bool is_entry_name(const std::filesystem::path& name) {
    const std::wstring& n = name.native();
    // ':' would name a stream of the entry rather than the entry.
    return !n.empty() && n != L"." && n != L".." && n.find_first_of(L"\\/:") == std::wstring::npos;
}

HeldFolder HeldFolder::open(const fs::path& path) {
    HeldFolder f;
    f.path_ = path;
    const std::wstring p = win::extended_path(path);
    Handle h = open_folder_handle([&](DWORD access) {
        return Handle(CreateFileW(p.c_str(), access, kHoldShare, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    });
    if (!h) {
        f.status_ = status_from(GetLastError());
        return f;
    }
    f.status_ = check_opened(h.get(), path, true);
    if (f.held()) f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
    return f;
}

HeldFolder HeldFolder::open_reached(const fs::path& path) {
    HeldFolder f;
    f.path_ = path;
    const std::wstring p = path.empty() ? std::wstring(L".") : win::extended_path(path);
    Handle h = open_folder_handle([&](DWORD access) {
        return Handle(CreateFileW(p.c_str(), access, kHoldShare, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    });
    if (!h) {
        f.status_ = status_from(GetLastError());
        return f;
    }
    f.status_ = check_opened(h.get(), path, false);
    if (f.held()) f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
    return f;
}

HeldFolder HeldFolder::open_folder(const fs::path& name) const {
    HeldFolder f;
    f.path_ = path_ / name;
    f.status_ = Status::Failed;
    if (!held() || !is_entry_name(name)) return f;
    Handle h = open_folder_handle(
        [&](DWORD access) { return open_relative(raw(handle_), name.native(), access, kHoldShare, FILE_DIRECTORY_FILE); });
    if (!h) {
        f.status_ = status_from(GetLastError());
        return f;
    }
    f.status_ = check_opened(h.get(), f.path_, true);
    if (f.held()) f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
    return f;
}

void HeldFolder::close() {
    if (handle_ != -1) CloseHandle(raw(handle_));
    handle_ = -1;
}

bool HeldFolder::trusted_owner() const {
    if (!held()) return false;
    const win::Owner owner = win::owner_of(raw(handle_));
    return owner == win::Owner::User || owner == win::Owner::Trusted;
}

std::optional<std::vector<fs::path>> HeldFolder::entries() const {
    if (!held()) return std::nullopt;
    auto listed = list(raw(handle_));
    if (!listed) return std::nullopt;
    std::vector<fs::path> names;
    for (auto& e : *listed) names.emplace_back(std::move(e.name));
    return names;
}

Presence HeldFolder::contains(const fs::path& name) const {
    if (!held() || !is_entry_name(name)) return Presence::Unknown;
    Handle h = open_relative(raw(handle_), name.native(), FILE_READ_ATTRIBUTES, kShareAll, 0);
    if (h) return Presence::Present;
    const DWORD error = GetLastError();
    if (vanished(error)) return Presence::Absent;
    // Something is there that will not be opened (or is already on its way out).
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_DELETE_PENDING)
        return Presence::Present;
    return Presence::Unknown;
}

RemoveResult HeldFolder::remove(const fs::path& name) const {
    if (!held() || !is_entry_name(name)) return RemoveResult::Failed;
    return remove_named(*this, raw(handle_), name.native(), kNoAttributes, true);
}

RemoveResult HeldFolder::remove_file(const fs::path& name) const {
    if (!held() || !is_entry_name(name)) return RemoveResult::Failed;
    return remove_named(*this, raw(handle_), name.native(), kNoAttributes, false);
}

bool HeldFolder::remove_contents() const {
    if (!held()) return false;
    auto listed = list(raw(handle_));
    if (!listed) return false;
    bool ok = true;
    for (const auto& e : *listed)
        if (remove_named(*this, raw(handle_), e.name, e.attributes, true) == RemoveResult::Failed) ok = false;
    return ok;
}

RemoveResult HeldFolder::remove_self() {
    if (!held()) return RemoveResult::Failed;
    // Only an empty folder: wine takes the mark on a folder with entries and then keeps the folder.
    auto listed = list(raw(handle_));
    if (!listed || !listed->empty()) return RemoveResult::Failed;
    // Marked for removal through the handle, which names this folder whatever happened to its path;
    // it goes when the handle closes.
    if (!win::delete_by_handle(raw(handle_))) {
        if (GetLastError() != ERROR_ACCESS_DENIED) return RemoveResult::Failed;
        // Held without delete access, as a handle elsewhere did not share it: taken again by its path
        // (with that access if it is granted now), and only while the path still names this folder.
        const auto id = file_id(raw(handle_));
        close();
        HeldFolder again = open(path_);
        if (!again.held() || !id || file_id(raw(again.handle_)) != id) {
            status_ = again.held() ? Status::Missing : again.status();
            return status_ == Status::Missing ? RemoveResult::Gone : RemoveResult::Failed;
        }
        *this = std::move(again);
        if (!win::delete_by_handle(raw(handle_))) return RemoveResult::Failed;
    }
    close();
    status_ = Status::Missing;
    // The mark does not always take the name away (wine; another handle open under the old
    // semantics): removed only when the path no longer leads anywhere.
    if (attributes_by_path(path_) == kNoAttributes && vanished(GetLastError())) return RemoveResult::Removed;
    *this = open(path_);
    return RemoveResult::Failed;
}

}  // namespace qv::platform
