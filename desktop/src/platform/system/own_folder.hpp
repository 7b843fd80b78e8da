#pragma once
// The folders the program keeps its state in (the configuration folder with the operator token and
// the paired runtimes, the images folder, the lock folder of the device-key protection), judged as
// the path names them rather than by where it ends up: every folder from the root down, each link on
// the way and the folder that holds that link. No other account can then redirect, replace or
// change what the program keeps there, nor what another program later reads there by its name.
//
// A folder is the user's own when it belongs to the user or to the system (root; on Windows SYSTEM,
// the administrators or TrustedInstaller) and nobody else may add, remove or rename entries in it or
// change its mode or access list. A folder on the way may also be one that others may only add
// entries of their own to (sticky, like /tmp; on Windows one whose list grants adding but not
// deleting, like C:\ or ProgramData): whatever is passed in it is judged by its own owner then. A
// link is followed only where the folder holding it is the user's own, or, in such a shared folder,
// when the link itself is the user's or the system's; on Windows, only when its own access list also
// lets nobody else re-point it, change its list or owner, or delete it. What cannot be told (a folder that cannot be
// looked at, a call that fails) is refused.
//
// Missing folders are made, owner-only, only below a folder already judged; the mode or access list
// of a folder that was already there is never changed. A refusal names the folder or link at fault,
// what lets others in and what mends it.
//
//   namespace pf = qv::platform;
//   if (auto judged = pf::judge_own_folder(config / "com.torvelin42.quarnvale", pf::Missing::Make); !judged)
//       return fail(judged.refusal);  // "the group may write to /home/op; run chmod g-w /home/op"
//   auto own = pf::open_own_folder(images, pf::Missing::Refuse);  // judged, and held
//   auto out = pf::PlainFile::create_new(own.folder, "state.json", error);
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/system/held_folder.hpp"

namespace qv::platform {

// Why a folder was judged not to be the user's own (as opposed to the system's errors on the way:
// ENOENT, ENOTDIR, EACCES, ELOOP and the like, in the generic category).
enum class FolderTrust {
    AnotherOwner = 1,  // the folder, or one on its way, belongs to another account
    OthersMayChange,   // others may add, remove or rename entries in it
    LinkNotFollowed,   // a link on the way lies where others may change it, or is another account's
    CannotTell,        // what the folder is could not be told
};
const std::error_category& folder_trust_category();
std::error_code make_error_code(FolderTrust e);

enum class Missing { Refuse, Make };

// Whether a folder is the user's own, and why not.
struct FolderJudgement {
    std::error_code error;  // why not: a FolderTrust code or the system's error (nothing: it is)
    std::string refusal;    // and the same as a text that names the folder or link and what mends it
    explicit operator bool() const { return !error; }
};

// Folders at names that the program chose itself (its folder in the per-user application-data
// folder, and that per-user folder when it is the program's own one in the temporary folder).
// Another account's entry at such a name took the name first: the mend is to choose another place
// (or to remove it, where the user may), never to take it over, which would hand the user that
// account's data. Names are compared as the walk may name what it passes: absolute, as written and
// with the links that exist followed, and without "." or "..", doubled or trailing separators.
struct OurName {
    OurName(std::filesystem::path name, bool temporary = false) : path(std::move(name)), in_temp(temporary) {}
    std::filesystem::path path;
    bool in_temp;  // the per-user folder in the temporary folder, which TMPDIR moves as well
};
using OurNames = std::vector<OurName>;

// Whether the folder at `path` (a relative one from the current folder) is the user's own as the
// path names it. With Missing::Make the folders missing at the end of the path are made first.
// Nothing stays held: on Windows a held folder keeps others from opening it with delete access, and
// two processes of the program may judge one folder at once.
FolderJudgement judge_own_folder(const std::filesystem::path& path, Missing missing, const OurNames& ours = {});

struct OwnFolder {
    HeldFolder folder;      // held when the folder is the user's own
    std::error_code error;  // otherwise why not, as FolderJudgement says it
    std::string refusal;
};

// The same, and the folder held (path() being `path`): the very folder that was judged, whatever is
// done to the path after, for what is done inside it relative to its handle. Other processes may
// hold it at once (on Windows it is held sharing every access, and without delete access of its own,
// so it cannot remove itself).
// Missing: ENOENT (in the generic category) when the folder, or one on its way, is not there.
OwnFolder open_own_folder(const std::filesystem::path& path, Missing missing, const OurNames& ours = {});

// The folders of `folder`, one the program names in the per-user application-data folder, that are
// names of the program's own: itself, and the per-user folder when it is the one in the temporary
// folder.
OurNames app_data_names(const std::filesystem::path& folder);

// Whether the held folder `dir` itself is the user's own, for a folder reached below one already
// judged: nothing when it is, else the text that says why not and what mends it.
std::optional<std::string> not_own_folder(const HeldFolder& dir);

// What stands at `path`, in a folder judged to be the user's own, when it is something other than a
// plain file of the user's (a link, no regular file, another account's file), as a text that names
// it and says to remove it; nothing when it is such a file or nothing is there.
std::optional<std::string> foreign_entry(const std::filesystem::path& path);
// The same for the single name `name` in the held folder `dir`, for a file that the program reads
// there: also a file with another name too, or (POSIX) one that other accounts may write, each with
// the step that mends it and keeps what the file holds; and a name that names no file.
std::optional<std::string> foreign_file(const HeldFolder& dir, const std::filesystem::path& name);

namespace detail {
// The judgement of both halves; the folder held at the end only with `hold`.
OwnFolder walk(const std::filesystem::path& path, Missing missing, bool hold, const OurNames& ours);
// The name of `ours` that `at` (named as the walk names it) is; nothing when none.
const OurName* ours_at(const std::filesystem::path& at, const OurNames& ours);
// `path` without "." or "..", doubled separators or a trailing one.
std::filesystem::path plain_name(const std::filesystem::path& path);
// How the user points the program's per-user folder elsewhere ("set XDG_CONFIG_HOME or HOME to a
// folder of your own"), and the same for the one in the temporary folder; each half has its own.
std::string_view elsewhere_text();
std::string_view elsewhere_from_temp_text();
// The step that gives a file with another name too a name of its own, keeping what it holds.
std::string own_copy_text(const std::string& at);
// What is wrong with a folder, and the step that mends it ("run chmod g-w /srv/q").
struct Fault {
    FolderTrust code;
    std::string fault;
    std::string fix;
    bool ours = false;  // another account's entry at a name of the program's own
};
// Another account's entry at a name of the program's own, as the walk met it.
struct TakenName {
    const OurName& name;
    bool removable;  // the user may remove it: the folder that holds it is the user's
    bool folder;     // it is a folder (else a file, a FIFO or the like)
};
// The texts of both halves; `at` names a folder, `owner` an account as the system shows it.
Fault another_owner(const std::string& at, const std::string& owner, std::string fix);
// Another account's entry at a name of the program's own: choose another place, or remove it where
// the user may.
Fault another_owner_of_ours(const std::string& at, const std::string& owner, const TakenName& taken);
Fault may_change(std::string_view who, std::string_view rights, const std::string& at, std::string fix);
Fault may_add(std::string_view who, const std::string& at);
Fault cannot_tell(const std::string& at, const std::string& reason);
std::string folder_text(const Fault& fault);
std::string held_link_text(const std::string& link, const Fault& holder);
std::string foreign_link_text(const std::string& link, const std::string& owner, const std::string& holder,
                              std::string_view remover);
std::string missing_text(const std::string& at);
std::string not_a_folder_text(const std::string& at);
std::string unreachable_text(const std::string& at, const std::string& reason);
std::string not_made_text(const std::string& at, const std::string& reason);
std::string too_many_links_text(const std::string& at);
// What stands at a lock's name, and why it is not used: `reason` for Unreadable, the owner for Owner.
// NotAName: a name that names no entry of a folder.
enum class Foreign { Link, NotRegular, Owner, Unreadable, OtherName, Writable, NotAName };
std::string foreign_entry_text(const std::string& at, Foreign what, const std::string& detail = "");
// The folder at the end of the walk is not the one that was judged there.
std::string replaced_text();
}  // namespace detail

}  // namespace qv::platform

template <>
struct std::is_error_code_enum<qv::platform::FolderTrust> : std::true_type {};
