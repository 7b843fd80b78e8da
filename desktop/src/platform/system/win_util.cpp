/*
 * Converts text and errors between Windows and the rest of the program, and wraps handles,
 * ownership checks, owner-only security, deletion, path forms and opening relative to a folder.
 * The user's SID from current_user_sid feeds both owner_of and OwnerOnly, and refused_kind decides
 * when delete_by_handle may fall back to the older delete. Functions that report through
 * GetLastError() set it last, so callers must read it before making another system call. Entry
 * points that may be absent are looked up at run time.
 */
#include "platform/system/win_util.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/system/text.hpp"

namespace qv::platform::win {

std::wstring widen(std::string_view utf8) {
    // The decoder below checks neither bounds nor continuation bytes, so it relies on this step
    // for whole, well-formed sequences.
    const std::string valid = utf8_lossy(utf8);
    std::wstring out;
    // The byte count is an upper bound: one to three bytes give one UTF-16 unit, and four bytes
    // give two.
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(valid[i + k]); };
        char32_t cp;
        if (b(0) < 0x80) {
            cp = b(0);
            i += 1;
        } else if (b(0) < 0xE0) {
            // The lead byte keeps its low five bits and the next byte six: C3 A9 gives (0x03 << 6)
            // | 0x29 = 0xE9.
            cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
            i += 2;
        } else if (b(0) < 0xF0) {
            cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
            i += 3;
        } else {
            cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
            i += 4;
        }
        // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the
        // subtraction, whose top bits 0x3D and low ten bits 0x200 give D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::string narrow_lossy(std::wstring_view wide) {
    return utf16_to_utf8(std::vector<std::uint16_t>(wide.begin(), wide.end()));
}

// Accepts a high surrogate only with a low one right behind it and steps over both. Any other
// surrogate, such as a low one first or a high one at the end, makes the result absent.
std::optional<std::string> narrow(std::wstring_view wide) {
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const unsigned u = static_cast<std::uint16_t>(wide[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && static_cast<std::uint16_t>(wide[i + 1]) >= 0xDC00 &&
            static_cast<std::uint16_t>(wide[i + 1]) <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return narrow_lossy(wide);
}

std::string error_text(DWORD error) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast;
    // that buffer is released with LocalFree. IGNORE_INSERTS leaves placeholders such as %1 in
    // place, as there are no arguments to fill them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n != 0 && buf != nullptr) text = narrow_lossy(std::wstring_view(buf, n));
    if (buf != nullptr) LocalFree(buf);
    // Full stops and blanks go along with the line end, so "Access is denied.\r\n" becomes "Access
    // is denied" and can stand inside a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) {
        // A code the system has no text for, in hexadecimal as Windows engineers look codes up.
        char code[24];
        std::snprintf(code, sizeof code, "error 0x%08lX", static_cast<unsigned long>(error));
        text = code;
    }
    return text;
}

// Several Windows codes share one errno value, so the mapping cannot be reversed: a sharing
// violation and a denied access both give EACCES. Codes not listed become EIO.
int errno_from(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        default:
            return EIO;
    }
}

Handle& Handle::operator=(Handle&& o) noexcept {
    // The source is emptied before the old handle is closed, so two objects never own the same
    // handle. The self-check keeps a self-move from doing needless work.
    if (this != &o) reset(o.release());
    return *this;
}

HANDLE Handle::release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
}

void Handle::reset(HANDLE h) {
    if (h_ != nullptr) CloseHandle(h_);
    // Windows calls signal failure with either null or INVALID_HANDLE_VALUE. Storing both as null
    // lets one test cover them.
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
}

std::vector<unsigned char> current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    DWORD size = 0;
    // This first call is expected to fail; it only reports the size needed. The second call fills
    // the buffer.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return {};
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    if (!IsValidSid(sid)) return {};
    const DWORD length = GetLengthSid(sid);
    // The SID found above points into info, which dies with this function, so its bytes are copied
    // out.
    std::vector<unsigned char> out(length);
    if (!CopySid(length, out.data(), sid)) return {};
    return out;
}

bool is_system_principal(PSID sid) {
    unsigned char system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD system_size = sizeof system, admins_size = sizeof admins;
    if (CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) && EqualSid(sid, system)) return true;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size) && EqualSid(sid, admins))
        return true;
    // NT SERVICE\TrustedInstaller, which owns the system's own folders (C:\ among them).
    static const std::vector<unsigned char> installer = [] {
        // Parsed once and kept as bytes, so the system's allocation can be freed at once. If
        // parsing fails the vector stays empty, and the comparison below is skipped.
        std::vector<unsigned char> out;
        PSID parsed = nullptr;
        if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &parsed)) {
            const auto* bytes = static_cast<const unsigned char*>(parsed);
            out.assign(bytes, bytes + GetLengthSid(parsed));
            LocalFree(parsed);
        }
        return out;
    }();
    return !installer.empty() && EqualSid(sid, const_cast<unsigned char*>(installer.data()));
}

// The user is compared first, so a process running as the system account sees its own files as
// User, not Trusted. If the user's SID cannot be read, a system owner is still recognised, but
// another owner becomes Unknown, since it might be the user. The owner pointer refers into sd,
// which must therefore be freed last.
Owner owner_of(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
            ERROR_SUCCESS ||
        owner == nullptr) {
        if (sd != nullptr) LocalFree(sd);
        return Owner::Unknown;
    }
    Owner result = Owner::Other;
    const std::vector<unsigned char> user = current_user_sid();
    if (!user.empty() && EqualSid(owner, const_cast<unsigned char*>(user.data()))) {
        result = Owner::User;
    } else if (is_system_principal(owner)) {
        result = Owner::Trusted;
    } else if (user.empty()) {
        result = Owner::Unknown;
    }
    LocalFree(sd);
    return result;
}

bool refused_kind(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

std::vector<unsigned char> rename_information(DWORD flags, HANDLE root, std::wstring_view name) {
    struct Header {
        DWORD flags;
        HANDLE root;
        DWORD length;
    };
    // The name follows the length directly, not after the padding that ends Header. On 64-bit
    // Windows the length is at 16 and the name at 20, while sizeof(Header) is 24.
    constexpr std::size_t name_at = offsetof(Header, length) + sizeof(DWORD);
    // Never smaller than Header, even for an empty name, and zeroed so that the terminator is
    // already there. On 64-bit, "a.txt" takes 20 + 6 * 2 = 32 bytes, and the stored length is 10,
    // without the terminator.
    std::vector<unsigned char> buf(std::max(sizeof(Header), name_at + (name.size() + 1) * sizeof(WCHAR)), 0);
    const DWORD length = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::memcpy(buf.data() + offsetof(Header, flags), &flags, sizeof flags);
    std::memcpy(buf.data() + offsetof(Header, root), &root, sizeof root);
    std::memcpy(buf.data() + offsetof(Header, length), &length, sizeof length);
    std::memcpy(buf.data() + name_at, name.data(), length);
    return buf;
}

namespace {
// Declared here from the documented layout and values, which the toolchain's headers lack.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1, kDispositionPosix = 0x2, kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
    DWORD flags;
};
}  // namespace

bool delete_by_handle(HANDLE h) {
    DispositionInfoEx posix{kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly};
    if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &posix, sizeof posix)) return true;
    // Only a refusal of the call or its flags leads to the older delete. Other errors, such as a
    // denied access, are final.
    if (!refused_kind(GetLastError())) return false;
    FILE_BASIC_INFO read{};
    const bool read_only = GetFileInformationByHandleEx(h, FileBasicInfo, &read, sizeof read) &&
                           (read.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // Only the attributes change: times given as zero are left as they are.
    FILE_BASIC_INFO before{}, writable{};
    before.FileAttributes = read.FileAttributes;
    // A file whose only attribute was read-only would leave zero here, which Windows takes as "no
    // change"; adding NORMAL makes the clearing take effect.
    writable.FileAttributes = (read.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    if (read_only && !SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable)) return false;
    FILE_DISPOSITION_INFO plain{TRUE};
    const bool deleted = SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain) != 0;
    // Saved because setting the attribute back may overwrite it, and the caller needs the error of
    // the delete itself.
    const DWORD error = GetLastError();
    if (read_only) SetFileInformationByHandle(h, FileBasicInfo, &before, sizeof before);
    SetLastError(error);
    return deleted;
}

// Each step that fails returns early and leaves ok_ false, so attributes() and acl() give null.
// The descriptor keeps a pointer into acl_, which must not be resized after this.
OwnerOnly::OwnerOnly(Kind kind) {
    sid_ = current_user_sid();
    if (sid_.empty()) return;
    PSID sid = reinterpret_cast<PSID>(sid_.data());
    // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so the size has four to
    // spare: a 28-byte SID gives 8 + 12 + 28 = 48, of which 44 are used.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.assign(acl_size, 0);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    const DWORD inherit = kind == Kind::Folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid))
        return;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ok_ = true;
}

}  // namespace qv::platform::win

namespace qv::platform::win {

std::wstring extended_path(const std::filesystem::path& path) {
    const std::wstring& p = path.native();
    auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (p.size() >= 4 && sep(p[0]) && sep(p[1]) && (p[2] == L'?' || p[2] == L'.') && sep(p[3])) return p;
    // The separator after the colon matters: "C:name" depends on the drive's current folder, so it
    // counts as relative and comes back unchanged.
    const bool drive = p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
                       p[1] == L':' && sep(p[2]);
    const bool share = !drive && p.size() > 2 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
    if (!drive && !share) return p;

    std::vector<std::wstring_view> parts;
    const std::wstring_view rest = std::wstring_view(p).substr(drive ? 3 : 2);
    // The last part sets `at` one past the size, which ends the loop. A trailing separator yields
    // one more, empty part that is skipped, so "C:\a\" loses it.
    for (std::size_t at = 0; at <= rest.size();) {
        std::size_t end = at;
        while (end < rest.size() && !sep(rest[end])) ++end;
        const std::wstring_view part = rest.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == L".") continue;
        // A share's server and share names are its root.
        const std::size_t root = share ? 2 : 0;
        if (part == L"..") {
            // At the root ".." has no effect: "C:\a\..\..\b" becomes \\?\C:\b, and
            // "\\srv\data\..\x" becomes \\?\UNC\srv\data\x.
            if (parts.size() > root) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (share && parts.size() < 2) return p;  // not a whole share name

    std::wstring out = drive ? std::wstring(L"\\\\?\\") + p[0] + L":\\" : std::wstring(L"\\\\?\\UNC\\");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += L'\\';
        out += parts[i];
    }
    return out;
}

FARPROC system_library_function(const wchar_t* library, const char* function) {
    // The reference taken here is never given back, which keeps the returned address valid.
    HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module != nullptr ? GetProcAddress(module, function) : nullptr;
}

namespace {
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorFn = ULONG(NTAPI*)(NTSTATUS);
}  // namespace

Handle open_relative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                     ULONG options, PSECURITY_DESCRIPTOR security) {
    static const auto create = system_function<NtCreateFileFn>(L"ntdll.dll", "NtCreateFile");
    static const auto to_error = system_function<StatusToErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
    // UNICODE_STRING holds its length in bytes in 16 bits: 0x7FFF units make 0xFFFE bytes, while
    // one more unit would wrap to zero.
    if (create == nullptr || to_error == nullptr || name.size() > 0x7FFF) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return Handle();
    }
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, security);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    // SYNCHRONIZE is added because NtCreateFile requires it for synchronous handles. The name is
    // borrowed, not copied, so it must outlive the call.
    const NTSTATUS status =
        create(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
               options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Negative values are NTSTATUS failures; they are translated so that callers see ordinary
    // Win32 errors.
    if (status < 0) {
        SetLastError(to_error(status));
        return Handle();
    }
    return Handle(h);
}

}  // namespace qv::platform::win
