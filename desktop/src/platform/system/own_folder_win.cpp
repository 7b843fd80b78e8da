#include <aclapi.h>
#include <sddl.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"
#include "platform/system/own_folder_win.hpp"
#include "platform/system/win_util.hpp"

namespace qv::platform {
namespace fs = std::filesystem;

class OwnFolderWalk {
public:
    // The folder `name` inside the one open at `parent` (the root itself when `parent` is null:
    // `root`), held for what is done inside it and shared with every other process: two processes
    // (or two calls of one) hold one folder at once, as what they do goes through the handle and not
    // the folder's name. Held under the name `path`; the system's error in GetLastError() when not.
    static HeldFolder hold_shared(HANDLE parent, const std::wstring& root, const std::wstring& name, fs::path path) {
        constexpr DWORD kAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
        constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        win::Handle h = parent != nullptr
                            ? win::open_relative(parent, name, kAccess, kShare, FILE_OPEN, FILE_DIRECTORY_FILE)
                            : win::Handle(CreateFileW(root.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING,
                                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        HeldFolder f;
        if (!h) return f;
        f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
        f.status_ = HeldFolder::Status::Held;
        f.path_ = std::move(path);
        return f;
    }
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Enough to pass a folder and read its owner and list, which a folder that may not be listed grants.
constexpr DWORD kLooking = READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | SYNCHRONIZE;
constexpr int kMaxLinks = 32;

constexpr std::string_view kUnknownAccount = "an unknown account";
constexpr std::string_view kFullControl = "take full control of";
constexpr std::string_view kAddEntries = "add entries to";
constexpr std::string_view kDeleteEntries = "delete entries in";
constexpr std::string_view kDeleteOrRename = "delete or rename";
constexpr std::string_view kChangeList = "change the access list of";
constexpr std::string_view kTakeOwnership = "take ownership of";
constexpr std::string_view kRedirect = "change the target of";
constexpr std::string_view kEveryone = "Everyone";
constexpr std::string_view kNoListFix = "give it an access list of your own";
constexpr std::string_view kSetOwner = "as an administrator run icacls \"";
constexpr std::string_view kSetOwnerTo = "\" /setowner \"";
constexpr std::string_view kIcacls = "icacls \"";
constexpr std::string_view kRemoveGrant = "\" /remove:g \"";
constexpr std::string_view kRun = "run ";
constexpr std::string_view kInheritanceOff = "\" /inheritance:d";
constexpr std::string_view kThen = ", then ";
// icacls changes what a link leads to unless told to change the link itself.
constexpr std::string_view kOnTheLink = " /L";
constexpr std::string_view kLinkPrefix = "the link ";
constexpr std::string_view kLinkChangeable = " is not followed, as other accounts may change it: ";
constexpr std::string_view kRemoveLink = "; remove the link";
constexpr std::string_view kRemoveLinkOr = "; remove the link, or ";
constexpr std::string_view kAsAdministrator = "as an administrator";
constexpr std::string_view kOwnerUnread = "its owner cannot be read";
constexpr std::string_view kUnjudgedEntry = "its access list holds an entry of a kind that is not judged";
constexpr std::string_view kNoDrive = "it is not a path of a drive or share";
constexpr std::string_view kLeadsNowhere = "it leads to no path of a drive or share";
constexpr std::string_view kNotHeld = "it is not held";

std::error_code sys(int e) { return {e, std::generic_category()}; }
std::error_code last_error() {
    const int e = win::errno_from(GetLastError());
    return sys(e != 0 ? e : EIO);
}
std::string last_reason() { return win::error_text(GetLastError()); }
bool vanished(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }
std::string text(const fs::path& p) { return path_text(p); }

std::string sid_text(PSID sid) {
    LPWSTR s = nullptr;
    if (!ConvertSidToStringSidW(sid, &s)) return std::string(kUnknownAccount);
    std::string out = win::narrow_lossy(s);
    LocalFree(s);
    return out;
}

// The account as the system names it ("BUILTIN\Users", "Everyone"), else its SID.
std::string account_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return sid_text(sid);
    const std::wstring full = domain[0] != L'\0' ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return win::narrow_lossy(full);
}

// The account as icacls takes it: its name, or "*" and its SID.
std::string icacls_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return account_name(sid);
    return "*" + sid_text(sid);
}

std::string my_name() {
    std::vector<unsigned char> user = win::current_user_sid();
    return user.empty() ? std::string("%USERNAME%") : icacls_name(user.data());
}

bool users_or_systems(PSID sid, const std::vector<unsigned char>& user) {
    return (!user.empty() && EqualSid(sid, const_cast<unsigned char*>(user.data()))) || win::is_system_principal(sid);
}

using win::ListRole;

constexpr ACCESS_MASK kAdds = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
// What writes a link's reparse data, and with it where the link leads.
constexpr ACCESS_MASK kRedirects = FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
constexpr ACCESS_MASK kChanges = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// What of `rights` keeps an object from serving in `role`: adding entries counts only for the folder
// that holds the program's state (a folder on the way may be one like C:\ or ProgramData, which
// everyone may add to but nobody may empty), re-pointing only for a link.
ACCESS_MASK that_matter(ACCESS_MASK rights, ListRole role) {
    switch (role) {
        case ListRole::OnTheWay: return rights & kChanges;
        case ListRole::Own: return rights & (kChanges | kAdds);
        case ListRole::Link: return rights & (kChanges | kRedirects);
    }
    return rights;
}

ACCESS_MASK as_file_rights(ACCESS_MASK mask) {
    GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&mask, &files);
    return mask;
}

// What the access `mask` lets its holder do to the object in `role`, as the texts say it.
std::string rights_of(ACCESS_MASK mask, ListRole role) {
    if ((mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) return std::string(kFullControl);
    mask = that_matter(mask, role);
    std::vector<std::string_view> rights;
    if (role == ListRole::Link && (mask & kRedirects)) rights.push_back(kRedirect);
    if (role == ListRole::Own && (mask & kAdds)) rights.push_back(kAddEntries);
    if (mask & FILE_DELETE_CHILD) rights.push_back(kDeleteEntries);
    if (mask & DELETE) rights.push_back(kDeleteOrRename);
    if (mask & WRITE_DAC) rights.push_back(kChangeList);
    if (mask & WRITE_OWNER) rights.push_back(kTakeOwnership);
    std::string out;
    for (std::size_t i = 0; i < rights.size(); ++i) {
        if (i > 0) out += i + 1 == rights.size() ? " and " : ", ";
        out += rights[i];
    }
    return out;
}

std::vector<unsigned char> sid_bytes(PSID sid) {
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

bool is(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Whether an entry for `sid` speaks of the owner, who is the user or the system here: OWNER RIGHTS
// is the owner; CREATOR OWNER is in no account's token, and stands for the owner of what is made
// inside only.
bool the_owners(PSID sid, const std::vector<unsigned char>& user) {
    return users_or_systems(sid, user) || is(sid, WinCreatorOwnerRightsSid) || is(sid, WinCreatorOwnerSid);
}

// Whether an entry denied to `denied` holds for every account that one for `sid` lets in: the same
// SID, or Everyone (which holds every account but the anonymous logon).
bool covers(PSID denied, PSID sid) {
    return EqualSid(denied, sid) || (is(denied, WinWorldSid) && !is(sid, WinAnonymousSid));
}

win::ListFault list_fault(FolderTrust code, std::vector<unsigned char> account = {}, ACCESS_MASK rights = 0) {
    win::ListFault f;
    f.code = code;
    f.account = std::move(account);
    f.rights = rights;
    return f;
}

win::ListFault untold_list(std::string reason) {
    win::ListFault f = list_fault(FolderTrust::CannotTell);
    f.reason = std::move(reason);
    return f;
}

// The owner and list of the object open at `h` (a file system object), judged in `role`.
std::optional<win::ListFault> list_fault_of(HANDLE h, ListRole role) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return untold_list(last_reason());
    auto fault = win::judge_access_list(owner, dacl, role);
    LocalFree(sd);
    return fault;
}

// What keeps the folder (or link) open at `h`, reached as `at`, from serving in `role`. `ours`: the
// name of the program's own that `at` is, which another account's folder took first, and
// `removable` whether the user may remove it.
std::optional<detail::Fault> fault_of(HANDLE h, const std::string& at, ListRole role, const OurName* ours = nullptr,
                                      bool removable = false) {
    auto f = list_fault_of(h, role);
    if (!f) return std::nullopt;
    if (ours && f->code == FolderTrust::AnotherOwner)
        return detail::another_owner_of_ours(at, account_name(const_cast<unsigned char*>(f->account.data())),
                                             {*ours, removable, true});
    return win::access_list_fault(*f, at, role);
}

// Whether the object open at `h` belongs to the user (not merely to the system): the user may then
// remove what it holds.
bool users_own(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return false;
    const std::vector<unsigned char> user = win::current_user_sid();
    const bool mine = owner != nullptr && !user.empty() && EqualSid(owner, const_cast<unsigned char*>(user.data()));
    LocalFree(sd);
    return mine;
}

// A folder held on the way: its handle, its path in the extended form, as shown, and its name.
struct Step {
    win::Handle h;
    std::wstring ext;
    fs::path at;
    std::wstring name;
};

// The root of an extended path ("\\?\C:\", "\\?\UNC\server\share\") and the names below it.
bool split(const std::wstring& ext, std::wstring& root, fs::path& shown, std::deque<std::wstring>& names) {
    std::size_t rest = 0;
    if (ext.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        const std::size_t server = ext.find(L'\\', 8);
        if (server == std::wstring::npos) return false;
        const std::size_t share = ext.find(L'\\', server + 1);
        rest = share == std::wstring::npos ? ext.size() : share + 1;
        root = ext.substr(0, rest);
        if (root.back() != L'\\') root += L'\\';
        shown = L"\\\\" + root.substr(8);
    } else if (ext.size() >= 6 && ext.rfind(L"\\\\?\\", 0) == 0 && ext[5] == L':') {
        rest = 7;
        root = ext.substr(4, 2) + L"\\";
        shown = root;
        root = L"\\\\?\\" + root;
    } else {
        return false;
    }
    std::vector<std::wstring> parts;
    for (std::size_t at = rest; at < ext.size();) {
        const std::size_t end = std::min(ext.find(L'\\', at), ext.size());
        if (end > at) parts.push_back(ext.substr(at, end - at));
        at = end + 1;
    }
    names.insert(names.begin(), parts.begin(), parts.end());
    return true;
}

std::wstring below(const std::wstring& ext, const std::wstring& name) {
    return ext.back() == L'\\' ? ext + name : ext + L"\\" + name;
}

std::optional<std::pair<DWORD, ULONGLONG>> file_id(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber, (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// `name` as the walk may name the folder it reaches: from the root of its drive or share as written,
// and with the links that exist on the way followed (the deepest folder there by its final path).
// Only the advice depends on them, never whether a folder is used.
std::vector<fs::path> as_walked(const fs::path& name) {
    std::error_code ec;
    const fs::path named = fs::absolute(name, ec);
    std::wstring root;
    fs::path shown;
    std::deque<std::wstring> parts;
    if (ec || !split(win::extended_path(named), root, shown, parts)) return {};
    std::vector<fs::path> out{shown};
    for (const auto& part : parts) out[0] /= part;
    for (std::size_t kept = parts.size() + 1; kept-- > 0;) {
        std::wstring ext = root;
        for (std::size_t i = 0; i < kept; ++i) ext = below(ext, parts[i]);
        win::Handle h(CreateFileW(ext.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!h) continue;
        std::wstring final(32768, L'\0');
        const DWORD n = GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        std::wstring final_root;
        fs::path final_shown;
        std::deque<std::wstring> final_parts;
        if (n == 0 || n >= final.size()) break;
        final.resize(n);
        if (!split(final, final_root, final_shown, final_parts)) break;
        for (const auto& part : final_parts) final_shown /= part;
        for (std::size_t i = kept; i < parts.size(); ++i) final_shown /= parts[i];
        if (!same_path_name(final_shown, out[0])) out.push_back(std::move(final_shown));
        break;
    }
    return out;
}

}  // namespace

std::optional<win::ListFault> win::judge_access_list(PSID owner, PACL dacl, ListRole role) {
    const std::vector<unsigned char> user = current_user_sid();
    if (user.empty() || owner == nullptr) return untold_list(std::string(kOwnerUnread));
    if (!users_or_systems(owner, user)) return list_fault(FolderTrust::AnotherOwner, sid_bytes(owner));
    if (dacl == nullptr) {  // no list at all: everyone may do everything
        ListFault f = list_fault(FolderTrust::OthersMayChange, {}, FILE_ALL_ACCESS);
        f.no_list = true;
        return f;
    }
    std::vector<std::pair<PSID, ACCESS_MASK>> denied;  // by the entries read so far
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return untold_list(last_reason());
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is made inside only
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
            return untold_list(std::string(kUnjudgedEntry));
        const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // a denying entry has the same layout
        PSID sid = const_cast<DWORD*>(&entry->SidStart);
        ACCESS_MASK rights = as_file_rights(entry->Mask);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            denied.emplace_back(sid, rights);
            continue;
        }
        if (the_owners(sid, user)) continue;
        for (const auto& [who, mask] : denied)
            if (covers(who, sid)) rights &= ~mask;
        if (that_matter(rights, role) == 0) continue;
        ListFault f = list_fault(FolderTrust::OthersMayChange, sid_bytes(sid), rights);
        f.inherited = (header->AceFlags & INHERITED_ACE) != 0;
        return f;
    }
    return std::nullopt;
}

detail::Fault win::access_list_fault(const ListFault& f, const std::string& at, ListRole role) {
    if (f.code == FolderTrust::CannotTell) return detail::cannot_tell(at, f.reason);
    PSID sid = const_cast<unsigned char*>(f.account.data());
    if (f.code == FolderTrust::AnotherOwner)  // a link is removed, never taken over
        return detail::another_owner(at, account_name(sid),
                                     role == ListRole::Link ? std::string()
                                                            : std::string(kSetOwner) + at + std::string(kSetOwnerTo) +
                                                                  my_name() + "\"");
    if (f.no_list) return detail::may_change(kEveryone, kFullControl, at, std::string(kNoListFix));
    const std::string_view on_link = role == ListRole::Link ? kOnTheLink : std::string_view();
    const std::string icacls = std::string(kIcacls) + at;
    const std::string remove = icacls + std::string(kRemoveGrant) + icacls_name(sid) + "\"" + std::string(on_link);
    const std::string fix = f.inherited ? std::string(kRun) + icacls + std::string(kInheritanceOff) +
                                              std::string(on_link) + std::string(kThen) + remove
                                        : std::string(kRun) + remove;
    return detail::may_change(account_name(sid), rights_of(f.rights, role), at, fix);
}

std::string win::link_refusal(const std::string& link, const detail::Fault& fault) {
    std::string out = std::string(kLinkPrefix) + link + std::string(kLinkChangeable) + fault.fault;
    return fault.fix.empty() ? out + std::string(kRemoveLink) : out + std::string(kRemoveLinkOr) + fault.fix;
}

OwnFolder detail::walk(const fs::path& path, Missing missing, bool hold, const OurNames& given_ours) {
    OwnFolder out;
    auto fail = [&out](std::error_code error, std::string why) {
        out.error = error;
        out.refusal = std::move(why);
        return std::move(out);
    };
    auto refuse = [&fail](const detail::Fault& f) { return fail(f.code, detail::folder_text(f)); };
    auto untold = [&refuse](const fs::path& at, const std::string& why) { return refuse(detail::cannot_tell(text(at), why)); };

    // The device namespace (\\.\NUL, \\.\pipe\...) holds no folders; absolute() would take its
    // root for the current drive's.
    if (path.native().rfind(L"\\\\.", 0) == 0) return untold(path, std::string(kNoDrive));
    std::error_code ec;
    const fs::path full = fs::absolute(path.empty() ? fs::path(L".") : path, ec);
    if (ec) return untold(path, ec.message());
    std::wstring root;
    fs::path shown;
    std::deque<std::wstring> todo;
    if (!split(win::extended_path(full), root, shown, todo)) return untold(full, std::string(kNoDrive));
    // As the walk names the folders it passes, however the path to them is written.
    OurNames ours;
    for (const auto& name : given_ours)
        for (auto& walked : as_walked(name.path)) ours.emplace_back(std::move(walked), name.in_temp);

    std::vector<Step> steps;
    auto open_root = [&](const std::wstring& ext, const fs::path& at) {
        steps.clear();
        steps.push_back({win::Handle(CreateFileW(ext.c_str(), kLooking, kShareAll, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr)),
                         ext, at, L""});
        return static_cast<bool>(steps.back().h);
    };
    if (!open_root(root, shown)) return untold(shown, last_reason());
    // Whether the user may remove the folder of the last step: the folder above it is the user's.
    auto top_removable = [&steps] { return steps.size() > 1 && users_own(steps[steps.size() - 2].h.get()); };
    int links = 0;
    while (!todo.empty()) {
        const std::wstring name = std::move(todo.front());
        todo.pop_front();
        const Step& top = steps.back();
        const fs::path at = top.at / name;
        const std::wstring ext = below(top.ext, name);
        win::Handle h = win::open_relative(top.h.get(), name, kLooking, kShareAll, FILE_OPEN, 0);
        DWORD open_error = h ? ERROR_SUCCESS : GetLastError();
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (h && !GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
            return untold(at, last_reason());
        // By its path as well: wine opens the target of a host link even when asked for the link
        // itself, and only the path's attributes show it.
        const DWORD by_path = h ? GetFileAttributesW(ext.c_str()) : INVALID_FILE_ATTRIBUTES;
        const bool link = h && (((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag)) ||
                                (by_path != INVALID_FILE_ATTRIBUTES && (by_path & FILE_ATTRIBUTE_REPARSE_POINT) &&
                                 !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)));
        if (link) {
            if (++links > kMaxLinks) return fail(sys(ELOOP), detail::too_many_links_text(text(full)));
            // Followed only where nobody else can put another link in its place (a folder of the
            // user's alone, or a shared one when the link is the user's or the system's), nor change
            // the link itself: its owner may, and whoever its own list lets write its data or
            // attributes, change its list or owner, or delete it.
            const auto holder = fault_of(top.h.get(), text(top.at), ListRole::Own);
            if (holder && fault_of(top.h.get(), text(top.at), ListRole::OnTheWay))
                return fail(FolderTrust::LinkNotFollowed, detail::held_link_text(text(at), *holder));
            if (auto own = list_fault_of(h.get(), ListRole::Link)) {
                if (own->code == FolderTrust::AnotherOwner && holder)
                    return fail(FolderTrust::LinkNotFollowed,
                                detail::foreign_link_text(text(at), account_name(own->account.data()), text(top.at),
                                                          kAsAdministrator));
                const detail::Fault fault = win::access_list_fault(*own, text(at), ListRole::Link);
                if (own->code == FolderTrust::CannotTell) return refuse(fault);
                return fail(FolderTrust::LinkNotFollowed, win::link_refusal(text(at), fault));
            }
            // What the link leads to now, by its name: nobody else can change the link or the way to it.
            win::Handle target(CreateFileW(ext.c_str(), kLooking, kShareAll, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (!target && vanished(GetLastError())) return fail(sys(ENOENT), detail::missing_text(text(at)));
            if (!target) return untold(at, last_reason());
            std::wstring final(32768, L'\0');
            const DWORD n = GetFinalPathNameByHandleW(target.get(), final.data(), static_cast<DWORD>(final.size()),
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (n == 0 || n >= final.size()) return untold(at, last_reason());
            final.resize(n);
            std::wstring new_root;
            fs::path new_shown;
            if (!split(final, new_root, new_shown, todo)) return untold(at, std::string(kLeadsNowhere));
            if (!open_root(new_root, new_shown)) return untold(new_shown, last_reason());
            continue;
        }

        // Whatever else is passed or made here, only in a folder that others cannot change.
        if (auto f = fault_of(top.h.get(), text(top.at), ListRole::OnTheWay, detail::ours_at(top.at, ours), top_removable()))
            return refuse(*f);
        if (!h && vanished(open_error) && missing == Missing::Make) {
            win::OwnerOnly security(win::OwnerOnly::Kind::Folder);
            if (!security.ok()) return fail(last_error(), detail::not_made_text(text(at), last_reason()));
            win::Handle made = win::open_relative(top.h.get(), name, FILE_LIST_DIRECTORY, kShareAll, FILE_CREATE,
                                                  FILE_DIRECTORY_FILE, security.attributes()->lpSecurityDescriptor);
            if (!made && GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS)
                return fail(last_error(), detail::not_made_text(text(at), last_reason()));
            made.reset();
            todo.push_front(name);  // looked at again as it now stands
            continue;
        }
        if (!h) {
            SetLastError(open_error);
            if (vanished(open_error)) return fail(sys(ENOENT), detail::missing_text(text(at)));
            if (open_error == ERROR_ACCESS_DENIED) return fail(sys(EACCES), detail::unreachable_text(text(at), last_reason()));
            return untold(at, last_reason());
        }
        if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            // Another account's file that took a name of the program's own: named with its owner and
            // a way that needs nothing of it.
            if (const OurName* mine = detail::ours_at(at, ours)) {
                if (auto f = list_fault_of(h.get(), ListRole::Own); f && f->code == FolderTrust::AnotherOwner)
                    return refuse(detail::another_owner_of_ours(text(at), account_name(f->account.data()),
                                                                {*mine, users_own(top.h.get()), false}));
            }
            return fail(sys(ENOTDIR), detail::not_a_folder_text(text(at)));
        }
        steps.push_back({std::move(h), ext, at, name});
    }

    const Step& last = steps.back();
    if (auto f = fault_of(last.h.get(), text(last.at), ListRole::Own, detail::ours_at(last.at, ours), top_removable()))
        return refuse(*f);
    if (!hold) return out;
    // Held: the very folder that was judged, reached from the one above it.
    HeldFolder held = steps.size() == 1 ? OwnFolderWalk::hold_shared(nullptr, last.ext, L"", path)
                                        : OwnFolderWalk::hold_shared(steps[steps.size() - 2].h.get(), L"", last.name, path);
    if (!held.held()) return fail(sys(EACCES), detail::unreachable_text(text(last.at), last_reason()));
    const auto judged = file_id(last.h.get());
    if (!judged || file_id(reinterpret_cast<HANDLE>(held.native_handle())) != judged)
        return untold(last.at, detail::replaced_text());
    out.folder = std::move(held);
    return out;
}

std::optional<std::string> not_own_folder(const HeldFolder& dir) {
    if (!dir.held()) return detail::folder_text(detail::cannot_tell(text(dir.path()), std::string(kNotHeld)));
    if (auto f = fault_of(reinterpret_cast<HANDLE>(dir.native_handle()), text(dir.path()), ListRole::Own))
        return detail::folder_text(*f);
    return std::nullopt;
}

namespace {

// What the entry open at `h` (named `at`; `ext` its path, for what wine shows only by path) is, when
// it is no plain file of the user's; with `one_name`, also a file with another name too.
std::optional<std::string> foreign_at(HANDLE h, const std::string& at, const std::wstring& ext, bool one_name) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return detail::foreign_entry_text(at, detail::Foreign::Unreadable, last_reason());
    // By its path as well: wine opens the target of a host link even when asked for the link itself.
    const DWORD by_path = GetFileAttributesW(ext.c_str());
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (by_path != INVALID_FILE_ATTRIBUTES && (by_path & FILE_ATTRIBUTE_REPARSE_POINT)))
        return detail::foreign_entry_text(at, detail::Foreign::Link);
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK)
        return detail::foreign_entry_text(at, detail::Foreign::NotRegular);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::optional<std::string> foreign;
    const std::vector<unsigned char> user = win::current_user_sid();
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
            ERROR_SUCCESS ||
        owner == nullptr)
        foreign = detail::foreign_entry_text(at, detail::Foreign::Unreadable, last_reason());
    else if (!users_or_systems(owner, user))  // an elevated administrator's files belong to the administrators
        foreign = detail::foreign_entry_text(at, detail::Foreign::Owner, account_name(owner));
    else if (one_name && GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1)
        foreign = detail::foreign_entry_text(at, detail::Foreign::OtherName);
    if (sd) LocalFree(sd);
    return foreign;
}

}  // namespace

std::string_view detail::elsewhere_text() { return "set APPDATA to a folder of your own"; }
std::string_view detail::elsewhere_from_temp_text() { return elsewhere_text(); }
std::string detail::own_copy_text(const std::string& at) {
    return std::string(kRun) + "copy \"" + at + "\" \"" + at + ".copy\", then move /y \"" + at + ".copy\" \"" + at + "\"";
}

std::optional<std::string> foreign_entry(const fs::path& path) {
    const std::string at = text(path);
    const std::wstring ext = win::extended_path(path);
    win::Handle h(CreateFileW(ext.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        if (vanished(GetLastError())) return std::nullopt;
        return detail::foreign_entry_text(at, detail::Foreign::Unreadable, last_reason());
    }
    return foreign_at(h.get(), at, ext, false);
}

std::optional<std::string> foreign_file(const HeldFolder& dir, const fs::path& name) {
    const std::string at = text(dir.path() / name);
    if (!is_entry_name(name)) return detail::foreign_entry_text(at, detail::Foreign::NotAName);
    if (!dir.held()) return detail::foreign_entry_text(at, detail::Foreign::Unreadable, std::string(kNotHeld));
    win::Handle h = win::open_relative(reinterpret_cast<HANDLE>(dir.native_handle()), name.native(),
                                       READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
    if (!h) {
        if (vanished(GetLastError())) return std::nullopt;
        return detail::foreign_entry_text(at, detail::Foreign::Unreadable, last_reason());
    }
    return foreign_at(h.get(), at, win::extended_path(dir.path() / name), true);
}

}  // namespace qv::platform
