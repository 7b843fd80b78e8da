/*
 * Words the refusals of the folder judgement and gives the shared walk its two public forms.
 * judge_own_folder and open_own_folder both run detail::walk and differ in whether the folder
 * stays held at the end. A problem with a folder is built as a Fault (code, what is wrong, the
 * step that mends it), which folder_text or held_link_text then joins into one text.
 * app_data_names lists the names that the program chose itself, and ours_at finds the one that a
 * path matches.
 */
#include "platform/system/own_folder.hpp"

#include "platform/system/env.hpp"
#include "platform/system/fs.hpp"

namespace qv::platform {

namespace {

// These fragments are joined without separators, so the spaces at their ends count, and one that
// ends in "(" needs a later part to bring the ")".
constexpr std::string_view kBelongsTo = " belongs to another account (";
constexpr std::string_view kChooseOwn = "choose a folder of your own, or ";
constexpr std::string_view kMayAddFix = "choose a folder of your own";
constexpr std::string_view kCannotTell = "whether other accounts may change ";
constexpr std::string_view kCannotTellEnd = " cannot be told (";
constexpr std::string_view kLinkPrefix = "the link ";
constexpr std::string_view kLinkHeldBy = " is not followed, as the folder that holds it may be changed by other accounts: ";
constexpr std::string_view kLinkMend = "; remove the link, or ";
constexpr std::string_view kForeignLink = " is not followed, as it belongs to another account (";
constexpr std::string_view kForeignLinkIn = ") and lies in ";
constexpr std::string_view kForeignLinkEnd = ", to which others may add entries; remove the link ";
constexpr std::string_view kMissing = " does not exist";
constexpr std::string_view kNotAFolder = " is not a folder";
constexpr std::string_view kUnreachable = " cannot be reached (";
constexpr std::string_view kNotMade = " could not be made (";
constexpr std::string_view kTooManyLinks = "too many links lie on the way to ";
constexpr std::string_view kRemoveIt = "; remove it";
constexpr std::string_view kIsALink = " is a link";
constexpr std::string_view kNotRegular = " is not a regular file";
constexpr std::string_view kEntryOwner = " belongs to another account (";
constexpr std::string_view kUnreadable = " cannot be looked at (";
constexpr std::string_view kReplaced = "it was replaced while it was looked at";
constexpr std::string_view kRemoveOurs = "remove it, or ";
constexpr std::string_view kNotAFolderOf = " is not a folder and belongs to another account (";
constexpr std::string_view kOtherName = " has another name too";
constexpr std::string_view kWritable = "other accounts may write to ";
// Only the group's and others' write bits go; what the file holds stays.
constexpr std::string_view kWritableFix = "; run chmod go-w ";
constexpr std::string_view kNotAName = " is not a file name that the system takes";

// Gives general texts for the codes; the refusal that names the folder travels beside the error
// code, not in it.
class FolderTrustCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "folder trust"; }
    std::string message(int value) const override {
        switch (static_cast<FolderTrust>(value)) {
            case FolderTrust::AnotherOwner: return "the folder or one on its way belongs to another account";
            case FolderTrust::OthersMayChange: return "other accounts may change the folder or one on its way";
            case FolderTrust::LinkNotFollowed: return "a link on the folder's way lies where other accounts may change it";
            case FolderTrust::CannotTell: return "whether other accounts may change the folder cannot be told";
        }
        // An error_code carries a plain int, so a value outside FolderTrust can arrive here.
        return "the folder is not the user's own";
    }
};

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

}  // namespace

const std::error_category& folder_trust_category() {
    // Error categories are compared by address, so every code has to refer to this one object.
    static const FolderTrustCategory category;
    return category;
}

// With the is_error_code_enum specialisation, this lets a FolderTrust turn into a std::error_code
// by itself. The enum starts at 1 because a value of 0 would read as success.
std::error_code make_error_code(FolderTrust e) { return {static_cast<int>(e), folder_trust_category()}; }

FolderJudgement judge_own_folder(const std::filesystem::path& path, Missing missing, const OurNames& ours) {
    OwnFolder own = detail::walk(path, missing, false, ours);
    return {own.error, std::move(own.refusal)};
}

OwnFolder open_own_folder(const std::filesystem::path& path, Missing missing, const OurNames& ours) {
    return detail::walk(path, missing, true, ours);
}

OurNames app_data_names(const std::filesystem::path& folder) {
    OurNames ours{OurName(folder)};
    const std::filesystem::path base = folder.parent_path();
    // Only the fallback in the temporary folder is named by the program; APPDATA, XDG_CONFIG_HOME and
    // the like are the user's. TMPDIR may be written with a trailing or doubled separator.
    auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return same_path_name(detail::plain_name(a), detail::plain_name(b));
    };
    // The parent counts as the program's own only when all of this holds: APPDATA is not set, the
    // parent is the default per-user folder, it lies directly in the temporary folder, and its
    // name begins with the shared prefix (rfind from position 0 tests just the start).
    if (!env_var("APPDATA") && same(base, default_user_app_data_dir()) && same(base.parent_path(), temp_dir()) &&
        base.filename().string().rfind(kSharedFallbackPrefix, 0) == 0)
        ours.emplace_back(base, true);
    return ours;
}

namespace detail {

Fault another_owner(const std::string& at, const std::string& owner, std::string fix) {
    return {FolderTrust::AnotherOwner, cat({at, kBelongsTo, owner, ")"}), std::move(fix)};
}

// The fix names another place by itself, and setting `ours` keeps folder_text from putting "choose
// a folder of your own, or" before it. "remove it, or" leads only where the user may remove the
// entry.
Fault another_owner_of_ours(const std::string& at, const std::string& owner, const TakenName& taken) {
    const std::string_view elsewhere = taken.name.in_temp ? elsewhere_from_temp_text() : elsewhere_text();
    return {FolderTrust::AnotherOwner, cat({at, taken.folder ? kBelongsTo : kNotAFolderOf, owner, ")"}),
            cat({taken.removable ? kRemoveOurs : std::string_view(), elsewhere}), true};
}

std::filesystem::path plain_name(const std::filesystem::path& path) {
    std::filesystem::path out = path.lexically_normal();
    // Normalising keeps a trailing separator: "/a/b/../c/" becomes "/a/c/", which has no file
    // name, and its parent is "/a/c". The root has no relative part and stays as it is. This works
    // on the text alone and follows no links.
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// The result points into `ours`, so it must not outlive that list or a change to it; the first
// match wins.
const OurName* ours_at(const std::filesystem::path& at, const OurNames& ours) {
    const std::filesystem::path plain = plain_name(at);
    for (const auto& name : ours)
        if (same_path_name(plain_name(name.path), plain)) return &name;
    return nullptr;
}

// "the group", "write to" and "/home/op" give "the group may write to /home/op".
Fault may_change(std::string_view who, std::string_view rights, const std::string& at, std::string fix) {
    return {FolderTrust::OthersMayChange, cat({who, " may ", rights, " ", at}), std::move(fix)};
}

Fault may_add(std::string_view who, const std::string& at) {
    return {FolderTrust::OthersMayChange, cat({who, " may add entries to ", at}), std::string(kMayAddFix)};
}

Fault cannot_tell(const std::string& at, const std::string& reason) {
    // The empty fix makes folder_text return the fault alone, with no step after it.
    return {FolderTrust::CannotTell, cat({kCannotTell, at, kCannotTellEnd, reason, ")"}), ""};
}

std::string folder_text(const Fault& f) {
    if (f.fix.empty()) return f.fault;
    // Another account's folder cannot be mended by the user alone, so choosing another one is
    // offered before the fix. A fault at a name of the program's own already says where else to
    // go.
    const std::string_view choose = f.code == FolderTrust::AnotherOwner && !f.ours ? kChooseOwn : std::string_view();
    return cat({f.fault, "; ", choose, f.fix});
}

std::string held_link_text(const std::string& link, const Fault& holder) {
    if (holder.fix.empty()) return cat({kLinkPrefix, link, kLinkHeldBy, holder.fault, "; remove the link"});
    // The holder's fix may itself begin with "remove it, or", so the advice to remove the link is
    // left out here.
    if (holder.ours) return cat({kLinkPrefix, link, kLinkHeldBy, holder.fault, "; ", holder.fix});
    return cat({kLinkPrefix, link, kLinkHeldBy, holder.fault, kLinkMend, holder.fix});
}

std::string foreign_link_text(const std::string& link, const std::string& owner, const std::string& holder,
                              std::string_view remover) {
    // `remover` completes the text, as the fragment before it ends in an open "remove the link ".
    return cat({kLinkPrefix, link, kForeignLink, owner, kForeignLinkIn, holder, kForeignLinkEnd, remover});
}

std::string missing_text(const std::string& at) { return at + std::string(kMissing); }
std::string not_a_folder_text(const std::string& at) { return at + std::string(kNotAFolder); }
std::string unreachable_text(const std::string& at, const std::string& reason) {
    return cat({at, kUnreachable, reason, ")"});
}
std::string not_made_text(const std::string& at, const std::string& reason) { return cat({at, kNotMade, reason, ")"}); }
std::string too_many_links_text(const std::string& at) { return std::string(kTooManyLinks) + at; }
// `detail` is used for Owner (the account) and Unreadable (the reason) only. OtherName and
// Writable offer a step that keeps the file, where a link, a foreign owner or an irregular file is
// to be removed.
std::string foreign_entry_text(const std::string& at, Foreign what, const std::string& detail) {
    switch (what) {
        case Foreign::Link: return cat({at, kIsALink, kRemoveIt});
        case Foreign::NotRegular: return cat({at, kNotRegular, kRemoveIt});
        case Foreign::Owner: return cat({at, kEntryOwner, detail, ")", kRemoveIt});
        case Foreign::OtherName: return cat({at, kOtherName, "; ", own_copy_text(at)});
        // The path appears twice, so that the command can be run as it stands: "other accounts may
        // write to /q/f; run chmod go-w /q/f".
        case Foreign::Writable: return cat({kWritable, at, kWritableFix, at});
        case Foreign::NotAName: return cat({at, kNotAName});
        // Leaves the switch for the common ending below, which also serves a value outside the
        // enum.
        case Foreign::Unreadable: break;
    }
    return cat({at, kUnreadable, detail, ")", kRemoveIt});
}

std::string replaced_text() { return std::string(kReplaced); }

}  // namespace detail

}  // namespace qv::platform
