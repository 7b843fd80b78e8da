#pragma once
// Helpers of the Windows half of the platform layer (internal to it): UTF-8 inside the program,
// UTF-16 at every OS call; owned handles; owner-only security; OS errors as errno values.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/clock.hpp"

namespace qv::platform::win {

// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; absent when the text holds an unpaired surrogate.
std::optional<std::string> narrow(std::wstring_view wide);
// UTF-16 to UTF-8 with each unpaired surrogate replaced by U+FFFD.
std::string narrow_lossy(std::wstring_view wide);

// The system's text for an OS error, in the user's display language, without the trailing line end;
// "error 0x8009000B" for a code that it has no text for.
std::string error_text(DWORD error);
// The closest errno value (generic category) for an OS error.
int errno_from(DWORD error);

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release();
    void reset(HANDLE h = nullptr);

private:
    HANDLE h_ = nullptr;
};

// A security descriptor whose access list grants the current user full access and nobody else
// anything, protected from entries inherited from the parent folder. For a folder the entry is
// inherited by everything created inside it.
class OwnerOnly {
public:
    enum class Kind { File, Folder };
    explicit OwnerOnly(Kind kind);
    OwnerOnly(const OwnerOnly&) = delete;  // the descriptor points into the object itself
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    bool ok() const { return ok_; }
    SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }
    PACL acl() { return ok_ ? reinterpret_cast<PACL>(acl_.data()) : nullptr; }

private:
    bool ok_ = false;
    std::vector<unsigned char> sid_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The current user's security identifier, as bytes; empty when it cannot be read.
std::vector<unsigned char> current_user_sid();

// Whether `sid` is the system's own: the system account, the administrators group or TrustedInstaller.
bool is_system_principal(PSID sid);

// Who owns the file or folder open at `h` (opened with READ_CONTROL): the current user, the system
// (is_system_principal: Trusted), anyone else (Other), or Unknown when it cannot be read.
enum class Owner { User, Trusted, Other, Unknown };
Owner owner_of(HANDLE h);

// The file system (or this Windows) does not know the call or the flags: FAT, some shares, wine,
// Windows 10 before 1809 for the read-only flags.
bool refused_kind(DWORD error);
// The rename by handle with flags (FileRenameInfoEx, and the system's FileRenameInformationEx),
// declared here from the documented values, which the toolchain's headers lack or hide behind the
// Windows version: replace what is at the new name, the POSIX rename, and (Windows 10 1809 on)
// replace a read-only file too.
constexpr DWORD kRenameReplace = 0x1, kRenamePosix = 0x2, kRenameIgnoreReadOnly = 0x40;
// The rename information for the new name `name`, relative to the folder open at `root` (or a whole
// path with a null root): the flags, which stand where the classic rename takes its ReplaceIfExists
// byte, the root, the name's length in bytes and the name, null-terminated as the system reads it.
std::vector<unsigned char> rename_information(DWORD flags, HANDLE root, std::wstring_view name);

// Deletes the file, link or empty folder open at `h` (opened with DELETE; FILE_READ_ATTRIBUTES and
// FILE_WRITE_ATTRIBUTES too where it may be read-only). The POSIX delete takes the name away at once,
// even while others hold it open, and ignores the read-only attribute, which therefore stays as it
// is for another hard link of a file. Where that is refused, the attribute is cleared for the delete
// and set again through the handle, which still reaches the file through its other links; the name
// then goes when the last handle closes. GetLastError() tells why it failed.
bool delete_by_handle(HANDLE h);

// Opens `name`, a single name inside the folder open at `dir` (Win32 opens only whole paths), with
// NtCreateFile: `disposition` and `options` as it takes them (FILE_OPEN, FILE_CREATE, ...,
// FILE_DIRECTORY_FILE, ...), never through a reparse point, and `security` (or the inherited one)
// for what it makes. An empty name opens the folder itself again. Null with the system's error in
// GetLastError().
Handle open_relative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                     ULONG options, PSECURITY_DESCRIPTOR security = nullptr);

// The form in which Win32 takes a path past MAX_PATH and with names that ordinary paths cannot
// reach (a trailing dot or blank, device names such as aux.txt): an absolute drive path becomes
// \\?\C:\..., a share \\?\UNC\server\share\.... As that prefix turns off the system's own clean-up,
// separators become backslashes and "." and ".." are resolved here (never above the root); nothing
// else of a name changes. Other paths (relative ones, \\?\ and \\.\ paths) come back unchanged.
std::wstring extended_path(const std::filesystem::path& path);

// An entry point of a system library, loaded from the system folder only (never the executable's
// folder, the current folder or PATH); null when the library or the function is not there. The
// library stays loaded until the process ends.
//   auto open = system_function<decltype(&BCryptOpenAlgorithmProvider)>(L"bcrypt.dll", "BCryptOpenAlgorithmProvider");
FARPROC system_library_function(const wchar_t* library, const char* function);
template <class F>
F system_function(const wchar_t* library, const char* function) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(system_library_function(library, function)));
}

// Another handle in the way, for a moment: a reader, a scanner or indexer, or a name whose delete is
// still pending (which CREATE_NEW reports as taken).
inline bool in_use(DWORD error) {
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
        platform::sleep_for(std::chrono::milliseconds(pause_ms));
    }
}
template <class Attempt>
bool retry_while_in_use(Attempt attempt) {
    return retry_while_in_use(attempt, in_use);
}

}  // namespace qv::platform::win
