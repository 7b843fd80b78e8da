#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/own_folder.hpp"

namespace qv::platform {
namespace fs = std::filesystem;

class OwnFolderWalk {
public:
    static HeldFolder hand_over(int handle, int parent, fs::path path) {
        HeldFolder f;
        f.path_ = std::move(path);
        f.handle_ = handle;
        f.parent_ = parent;
        f.status_ = HeldFolder::Status::Held;
        return f;
    }
};

namespace {

// O_PATH: a folder that may be passed but not listed (0711) is looked at all the same.
constexpr int kLooking = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kHolding = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;  // as the system itself follows

constexpr std::string_view kUid = "uid ";
constexpr std::string_view kChown = "as root run chown ";
constexpr std::string_view kGroupAndOthers = "the group and other accounts";
constexpr std::string_view kGroup = "the group";
constexpr std::string_view kOthers = "other accounts";
constexpr std::string_view kWriteTo = "write to";
constexpr std::string_view kRun = "run ";
constexpr std::string_view kAsRoot = "as root";
constexpr std::string_view kAsRootRun = "as root run ";
constexpr std::string_view kAccessList = "an access list lets others write to ";
constexpr std::string_view kSetfacl = "setfacl -b ";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

std::error_code sys(int e) { return {e, std::generic_category()}; }
std::string reason(int e) { return sys(e).message(); }
bool user_or_system(uid_t uid) { return uid == ::geteuid() || uid == 0; }
std::string uid_text(uid_t uid) { return std::string(kUid) + std::to_string(uid); }

enum class Role { OnTheWay, Own };

// Whether the file open at `fd` (an O_PATH descriptor will do) carries a POSIX access list beyond
// its mode; the group bits of its mode are then the list's mask, the most that any named account
// or group of the list may do. Asked through /proc, as O_PATH descriptors take no fgetxattr.
bool has_access_list(int fd) {
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    return ::getxattr(at.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// What keeps the folder `at` (open at `fd`, as `st` shows it) from being passed (OnTheWay) or from
// holding the program's state (Own): another owner, or others' write access; a sticky folder
// (others may only add entries of their own) is passed. `ours`: the name of the program's own that
// `at` is, and `removable` whether the user may remove what stands there.
std::optional<detail::Fault> fault_of(int fd, const struct stat& st, const std::string& at, Role role,
                                      const OurName* ours = nullptr, bool removable = false) {
    if (!user_or_system(st.st_uid)) {
        if (ours) return detail::another_owner_of_ours(at, uid_text(st.st_uid), {*ours, removable, true});
        return detail::another_owner(at, uid_text(st.st_uid), std::string(kChown) + std::to_string(::geteuid()) + " " + at);
    }
    const bool group = st.st_mode & S_IWGRP, others = st.st_mode & S_IWOTH;
    if (!group && !others) return std::nullopt;
    const std::string_view who = group && others ? kGroupAndOthers : group ? kGroup : kOthers;
    if (st.st_mode & S_ISVTX) {
        if (role == Role::OnTheWay) return std::nullopt;
        return detail::may_add(who, at);
    }
    // Only root may change the mode of root's folder.
    const std::string run(st.st_uid == ::geteuid() ? kRun : kAsRootRun);
    if (group && !others && has_access_list(fd)) {
        std::string fix = run + std::string(kSetfacl) + at + " or chmod g-w " + at;
        return detail::Fault{FolderTrust::OthersMayChange, std::string(kAccessList) + at, std::move(fix)};
    }
    const std::string_view bits = group && others ? "go-w" : group ? "g-w" : "o-w";
    return detail::may_change(who, kWriteTo, at, run + "chmod " + std::string(bits) + " " + at);
}

// A folder held on the way, with the path that reaches it and its name in the folder above.
struct Step {
    Fd fd;
    fs::path at;
    std::string name;
};

std::optional<std::string> link_target(int fd) {
    std::string buf(256, '\0');
    for (;;) {
        // An empty name: the link that the descriptor itself holds, not what it names now.
        const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() > (1u << 16)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

// `name` as the walk may name the folder it reaches: from the root as written, and with the links that
// exist on the way followed. Only the advice depends on them, never whether a folder is used.
std::vector<fs::path> as_walked(const fs::path& name) {
    std::error_code ec;
    const fs::path full = detail::plain_name(name.is_absolute() ? name : fs::current_path(ec) / name);
    std::vector<fs::path> out{full};
    if (fs::path resolved = fs::weakly_canonical(full, ec); !ec && detail::plain_name(resolved) != full)
        out.push_back(detail::plain_name(resolved));
    return out;
}

void push_front(std::deque<std::string>& todo, const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path())
        if (!part.empty()) parts.push_back(part.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

OwnFolder detail::walk(const fs::path& path, Missing missing, bool hold, const OurNames& given_ours) {
    OwnFolder out;
    auto fail = [&out](std::error_code error, std::string text) {
        out.error = error;
        out.refusal = std::move(text);
        return std::move(out);
    };
    auto refuse = [&fail](const detail::Fault& f) { return fail(f.code, detail::folder_text(f)); };
    auto untold = [&refuse](const fs::path& at, const std::string& why) { return refuse(detail::cannot_tell(at.string(), why)); };

    fs::path full = path.empty() ? fs::path(".") : path;
    if (!full.is_absolute()) {
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        if (ec) return refuse(detail::cannot_tell(full.string(), ec.message()));
        full = here / full;
    }
    // As the walk names the folders it passes, however the path to them is written.
    OurNames ours;
    for (const auto& name : given_ours)
        for (auto& walked : as_walked(name.path)) ours.emplace_back(std::move(walked), name.in_temp);
    std::deque<std::string> todo;
    push_front(todo, full);

    std::vector<Step> steps;
    steps.push_back({Fd(::open("/", kLooking | O_DIRECTORY)), "/", ""});
    if (steps.back().fd.get() < 0) return untold("/", reason(errno));
    // The name of the program's own that the folder of the last step is, and whether the user may
    // remove it: the folder above it is the user's.
    auto top_ours = [&] { return detail::ours_at(steps.back().at, ours); };
    auto top_removable = [&] {
        struct stat holder {};
        return steps.size() > 1 && ::fstat(steps[steps.size() - 2].fd.get(), &holder) == 0 && holder.st_uid == ::geteuid();
    };
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (steps.size() > 1) steps.pop_back();
            continue;
        }
        const Step& top = steps.back();
        struct stat above {};
        if (::fstat(top.fd.get(), &above) != 0) return untold(top.at, reason(errno));
        const fs::path at = top.at / name;
        Fd fd(::openat(top.fd.get(), name.c_str(), kLooking));
        int open_error = errno;
        struct stat st {};
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) != 0) return untold(at, reason(errno));

        if (fd.get() >= 0 && S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return fail(sys(ELOOP), detail::too_many_links_text(full.string()));
            // Followed only where nobody else can put another link in its place: a folder of the
            // user's alone, or a shared one (sticky) when the link is the user's or the system's.
            if (auto holder = fault_of(top.fd.get(), above, top.at.string(), Role::Own, top_ours(), top_removable())) {
                const bool shared = (above.st_mode & S_ISVTX) && user_or_system(above.st_uid);
                if (!shared) return fail(FolderTrust::LinkNotFollowed, detail::held_link_text(at.string(), *holder));
                if (!user_or_system(st.st_uid))
                    return fail(FolderTrust::LinkNotFollowed,
                                detail::foreign_link_text(at.string(), uid_text(st.st_uid), top.at.string(), kAsRoot));
            }
            const auto target = link_target(fd.get());
            if (!target) return untold(at, reason(errno));
            if (target->empty()) return fail(sys(ENOENT), detail::missing_text(at.string()));
            const fs::path to(*target);
            push_front(todo, to);
            if (to.is_absolute()) steps.erase(steps.begin() + 1, steps.end());
            continue;
        }

        // Whatever else is passed or made here, only in a folder that others cannot change.
        if (auto f = fault_of(top.fd.get(), above, top.at.string(), Role::OnTheWay, top_ours(), top_removable()))
            return refuse(*f);
        if (fd.get() < 0 && open_error == ENOENT && missing == Missing::Make) {
            const bool made = ::mkdirat(top.fd.get(), name.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) return fail(sys(errno), detail::not_made_text(at.string(), reason(errno)));
            // One made here is opened for real, for its mode to be set.
            fd = Fd(::openat(top.fd.get(), name.c_str(), made ? kHolding : kLooking));
            open_error = errno;
            if (fd.get() >= 0 && ::fstat(fd.get(), &st) != 0) return untold(at, reason(errno));
            // Owner-only whatever the umask, which may only have taken bits away.
            if (fd.get() >= 0 && made && ::fchmod(fd.get(), 0700) != 0)
                return fail(sys(errno), detail::not_made_text(at.string(), reason(errno)));
            if (fd.get() >= 0 && S_ISLNK(st.st_mode)) {
                todo.push_front(name);  // a link put there meanwhile: judged as a link
                continue;
            }
        }
        if (fd.get() < 0) {
            if (open_error == ENOENT) return fail(sys(open_error), detail::missing_text(at.string()));
            if (open_error == EACCES) return fail(sys(open_error), detail::unreachable_text(at.string(), reason(open_error)));
            return untold(at, reason(open_error));
        }
        if (!S_ISDIR(st.st_mode)) {
            // Another account's file or FIFO that took a name of the program's own: named with its
            // owner and a way that needs nothing of it.
            if (const OurName* mine = detail::ours_at(at, ours); mine && !user_or_system(st.st_uid))
                return refuse(detail::another_owner_of_ours(at.string(), uid_text(st.st_uid),
                                                            {*mine, above.st_uid == ::geteuid(), false}));
            return fail(sys(ENOTDIR), detail::not_a_folder_text(at.string()));
        }
        steps.push_back({std::move(fd), at, name});
    }

    const Step& last = steps.back();
    struct stat st {};
    if (::fstat(last.fd.get(), &st) != 0) return untold(last.at, reason(errno));
    if (auto f = fault_of(last.fd.get(), st, last.at.string(), Role::Own, top_ours(), top_removable())) return refuse(*f);
    if (!hold) return out;
    // Held open for reading: the very folder that was judged, reached from the one above it.
    const int above = steps.size() > 1 ? steps[steps.size() - 2].fd.get() : -1;
    Fd handle(above >= 0 ? ::openat(above, last.name.c_str(), kHolding) : ::open("/", kHolding));
    if (handle.get() < 0) return fail(sys(errno), detail::unreachable_text(last.at.string(), reason(errno)));
    struct stat again {};
    if (::fstat(handle.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
        return untold(last.at, detail::replaced_text());
    const int parent = above >= 0 ? ::fcntl(above, F_DUPFD_CLOEXEC, 0) : -1;
    out.folder = OwnFolderWalk::hand_over(handle.release(), parent, path);
    return out;
}

std::optional<std::string> not_own_folder(const HeldFolder& dir) {
    struct stat st {};
    if (!dir.held() || ::fstat(static_cast<int>(dir.native_handle()), &st) != 0)
        return detail::folder_text(detail::cannot_tell(dir.path().string(), reason(dir.held() ? errno : EBADF)));
    if (auto f = fault_of(static_cast<int>(dir.native_handle()), st, dir.path().string(), Role::Own)) return detail::folder_text(*f);
    return std::nullopt;
}

std::string_view detail::elsewhere_text() { return "set XDG_CONFIG_HOME or HOME to a folder of your own"; }
std::string_view detail::elsewhere_from_temp_text() {
    return "set XDG_CONFIG_HOME or HOME, or TMPDIR, to a folder of your own";
}
std::string detail::own_copy_text(const std::string& at) {
    return std::string(kRun) + "cp -p " + at + " " + at + ".copy, then mv " + at + ".copy " + at;
}

std::optional<std::string> foreign_file(const HeldFolder& dir, const fs::path& name) {
    const std::string at = (dir.path() / name).string();
    if (!is_entry_name(name)) return detail::foreign_entry_text(at, detail::Foreign::NotAName);
    if (!dir.held()) return detail::foreign_entry_text(at, detail::Foreign::Unreadable, reason(EINVAL));
    struct stat st {};
    if (::fstatat(static_cast<int>(dir.native_handle()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return detail::foreign_entry_text(at, detail::Foreign::Unreadable, reason(errno));
    }
    if (S_ISLNK(st.st_mode)) return detail::foreign_entry_text(at, detail::Foreign::Link);
    if (!S_ISREG(st.st_mode)) return detail::foreign_entry_text(at, detail::Foreign::NotRegular);
    if (st.st_uid != ::geteuid()) return detail::foreign_entry_text(at, detail::Foreign::Owner, uid_text(st.st_uid));
    if (st.st_nlink > 1) return detail::foreign_entry_text(at, detail::Foreign::OtherName);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return detail::foreign_entry_text(at, detail::Foreign::Writable);
    return std::nullopt;
}

std::optional<std::string> foreign_entry(const fs::path& path) {
    const std::string at = path.string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return detail::foreign_entry_text(at, detail::Foreign::Unreadable, reason(errno));
    }
    if (S_ISLNK(st.st_mode)) return detail::foreign_entry_text(at, detail::Foreign::Link);
    if (!S_ISREG(st.st_mode)) return detail::foreign_entry_text(at, detail::Foreign::NotRegular);
    if (st.st_uid != ::geteuid()) return detail::foreign_entry_text(at, detail::Foreign::Owner, uid_text(st.st_uid));
    return std::nullopt;
}

}  // namespace qv::platform
