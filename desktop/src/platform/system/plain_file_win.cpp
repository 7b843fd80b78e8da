#include "platform/system/plain_file.hpp"

#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/win_util.hpp"

#include <winternl.h>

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

// How many names a plain file may have: one, or (for a file that saves replace) none left, when a
// save's rename replaced it since it was opened: what is read is still the file as it was opened.
enum class Links { One, OneOrReplaced };

// Why the file open at `h` (at `name`) is not a plain file of one name, or nothing. While it is
// open without shared delete access its name cannot move to another file, so the name's attributes
// count too: some systems (wine) show a link as a reparse point there and nowhere else.
std::error_code not_plain(HANDLE h, const std::wstring& name, Links links) {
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
    if (info.nNumberOfLinks > 1 || (info.nNumberOfLinks == 0 && links == Links::One)) return errno_code(EMLINK);
    return {};
}

// EPERM when the file open at `h` belongs to another account, whose bytes the user would take as
// the program's own: only the user's and the system's (an elevated administrator's files belong to
// the administrators) are read.
std::error_code not_users(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return os_error(GetLastError());
    const std::vector<unsigned char> user = win::current_user_sid();
    const bool ours = owner != nullptr && ((!user.empty() && EqualSid(owner, const_cast<unsigned char*>(user.data()))) ||
                                           win::is_system_principal(owner));
    LocalFree(sd);
    return ours ? std::error_code() : errno_code(EPERM);
}

using win::in_use;
using win::retry_while_in_use;

HANDLE folder_of(const HeldFolder& dir, const std::filesystem::path& name, std::error_code& error) {
    error.clear();
    if (dir.native_handle() == -1 || !is_entry_name(name)) {
        error = errno_code(EINVAL);
        return nullptr;
    }
    return as_handle(dir.native_handle());
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::optional<PlainFile> PlainFile::create_new(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    const std::wstring name = win::extended_path(path);
    win::OwnerOnly security(win::OwnerOnly::Kind::File);
    if (!security.ok()) {
        error = os_error(GetLastError());
        return std::nullopt;
    }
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
            const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.attributes(), CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                PlainFile file(as_int(h));
                if ((error = not_plain(h, name, Links::One))) return std::nullopt;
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
    if ((error = not_plain(h, name, Links::One)) || (error = not_users(h))) return std::nullopt;
    return file;
}

std::optional<PlainFile> PlainFile::create_new(const HeldFolder& dir, const std::filesystem::path& name,
                                               std::error_code& error) {
    const HANDLE folder = folder_of(dir, name, error);
    if (folder == nullptr) return std::nullopt;
    win::OwnerOnly security(win::OwnerOnly::Kind::File);
    if (!security.ok()) {
        error = os_error(GetLastError());
        return std::nullopt;
    }
    const std::filesystem::path path = dir.path() / name;
    win::Handle made;
    bool refused = false;
    const bool created = retry_while_in_use([&] {
        // Only the entry goes, relative to the folder: a reparse point itself, a hard link's name alone.
        const RemoveResult removed = dir.remove_file(name);
        if (removed == RemoveResult::Failed) {
            if (dir.contains(name) == Presence::Present) {
                win::Handle there = win::open_relative(folder, name.native(), FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
                FILE_ATTRIBUTE_TAG_INFO tag{};
                if (there && GetFileInformationByHandleEx(there.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
                    (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                    refused = true;
                    SetLastError(ERROR_SUCCESS);
                    return true;
                }
            }
        }
        made = win::open_relative(folder, name.native(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ, FILE_CREATE,
                                  FILE_NON_DIRECTORY_FILE, security.attributes()->lpSecurityDescriptor);
        return static_cast<bool>(made);
    });
    if (refused) {
        error = errno_code(EISDIR);
        return std::nullopt;
    }
    if (!created) {
        error = os_error(GetLastError());
        return std::nullopt;
    }
    PlainFile file(as_int(made.release()));
    if ((error = not_plain(as_handle(file.handle_), win::extended_path(path), Links::One))) return std::nullopt;
    return file;
}

std::optional<PlainFile> PlainFile::open_existing(const HeldFolder& dir, const std::filesystem::path& name,
                                                  std::error_code& error) {
    const HANDLE folder = folder_of(dir, name, error);
    if (folder == nullptr) return std::nullopt;
    // Nobody may write, rename or remove the file while it is open here.
    win::Handle h = win::open_relative(folder, name.native(), GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_SEQUENTIAL_ONLY);
    if (!h) {
        error = os_error(GetLastError());
        return std::nullopt;
    }
    return read_only(as_int(h.release()), dir, name, false, error);
}

std::optional<PlainFile> PlainFile::read_only(std::intptr_t handle, const HeldFolder& dir, const std::filesystem::path& name,
                                              bool replaceable, std::error_code& error) {
    PlainFile file(handle);
    const Links links = replaceable ? Links::OneOrReplaced : Links::One;
    if ((error = not_plain(as_handle(handle), win::extended_path(dir.path() / name), links)) ||
        (error = not_users(as_handle(handle))))
        return std::nullopt;
    return file;
}

std::optional<PlainFile> PlainFile::open_replaceable(const HeldFolder& dir, const std::filesystem::path& name,
                                                     std::error_code& error) {
    const HANDLE folder = folder_of(dir, name, error);
    if (folder == nullptr) return std::nullopt;
    // Nobody may write the file while it is open here; a save may rename another file over it.
    win::Handle h;
    const bool opened = retry_while_in_use(
        [&] {
            h = win::open_relative(folder, name.native(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                                   FILE_SEQUENTIAL_ONLY);
            return static_cast<bool>(h);
        },
        [](DWORD e) { return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_DELETE_PENDING; });
    if (!opened) {
        error = os_error(GetLastError());
        return std::nullopt;
    }
    return read_only(as_int(h.release()), dir, name, true, error);
}

HeldFolder make_private_folder(const HeldFolder& dir, const std::filesystem::path& name, std::error_code& error) {
    const HANDLE folder = folder_of(dir, name, error);
    if (folder == nullptr) return HeldFolder();
    win::OwnerOnly security(win::OwnerOnly::Kind::Folder);
    if (!security.ok()) {
        error = os_error(GetLastError());
        return HeldFolder();
    }
    win::Handle made = win::open_relative(folder, name.native(), FILE_LIST_DIRECTORY, kShareAll, FILE_CREATE,
                                          FILE_DIRECTORY_FILE, security.attributes()->lpSecurityDescriptor);
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) {
        error = os_error(GetLastError());
        return HeldFolder();
    }
    made.reset();
    HeldFolder sub = dir.open_folder(name);
    switch (sub.status()) {
        case HeldFolder::Status::Held: return sub;
        case HeldFolder::Status::Link: error = errno_code(ELOOP); break;
        case HeldFolder::Status::NotAFolder: error = errno_code(ENOTDIR); break;
        case HeldFolder::Status::Missing: error = errno_code(ENOENT); break;
        case HeldFolder::Status::Failed: error = errno_code(EACCES); break;
    }
    return HeldFolder();
}

bool rename_in(const HeldFolder& dir, const std::filesystem::path& from, const std::filesystem::path& to,
               std::error_code& error) {
    const HANDLE folder = folder_of(dir, from, error);
    if (folder == nullptr || folder_of(dir, to, error) == nullptr) return false;
    win::Handle h = win::open_relative(folder, from.native(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE);
    if (!h) {
        error = os_error(GetLastError());
        return false;
    }
    if ((error = not_plain(h.get(), win::extended_path(dir.path() / from), Links::One))) return false;
    // The system's own call, which takes the new name relative to the folder's handle as it is
    // (SetFileInformationByHandle may turn it into a path from the current folder first).
    using SetInformationFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);
    using StatusToErrorFn = ULONG(NTAPI*)(NTSTATUS);
    static const auto set_information = win::system_function<SetInformationFn>(L"ntdll.dll", "NtSetInformationFile");
    static const auto to_error = win::system_function<StatusToErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
    constexpr int kFileRenameInformation = 10, kFileRenameInformationEx = 65;
    if (set_information == nullptr || to_error == nullptr) {
        error = errno_code(ENOSYS);
        return false;
    }
    const auto rename = [&](int kind, DWORD flags) {
        std::vector<unsigned char> info = win::rename_information(flags, folder, to.native());
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = set_information(h.get(), &io, info.data(), static_cast<ULONG>(info.size()), kind);
        if (status >= 0) return true;
        SetLastError(to_error(status));
        return false;
    };
    // The POSIX rename: `to` names the new file at once, even while readers hold the old one open
    // (sharing delete access; they read on in the old file whole), and a read-only old file is
    // replaced too. Only where the system refuses the flags (FAT, some shares, wine; the read-only
    // one before Windows 10 1809) the classic rename, which every open handle to the old file holds
    // up. Either way the name is never missing. A handle that does not share delete access holds
    // both up for a moment.
    bool ignore_read_only = true, posix = true;
    if (retry_while_in_use([&] {
            if (ignore_read_only) {
                if (rename(kFileRenameInformationEx, win::kRenameReplace | win::kRenamePosix | win::kRenameIgnoreReadOnly))
                    return true;
                if (!win::refused_kind(GetLastError())) return false;
                ignore_read_only = false;
            }
            if (posix) {
                if (rename(kFileRenameInformationEx, win::kRenameReplace | win::kRenamePosix)) return true;
                if (!win::refused_kind(GetLastError())) return false;
                posix = false;
            }
            return rename(kFileRenameInformation, win::kRenameReplace);
        }))
        return true;
    error = os_error(GetLastError());
    return false;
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

bool PlainFile::sync(std::error_code& error) {
    error.clear();
    if (FlushFileBuffers(as_handle(handle_))) return true;
    error = os_error(GetLastError());
    return false;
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
