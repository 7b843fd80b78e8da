/*
 * Wraps POSIX file calls and reports failure as a bool, an errno value in the generic category, or
 * a refusal reason. The pieces of a save fit together in order: unique_temp_path_beside picks a
 * name next to the target, write_private_file fills and syncs it, and replace_file renames it over
 * the old file. Reads go through a 16 KiB stack buffer into the caller's string. Checks with
 * nofollow in their name look at the entry itself, while path_kind and the two readers follow
 * links.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/system/fs.hpp"
#include "platform/system/own_folder.hpp"

namespace qv::platform {

// A dangling link counts as existing here, while path_kind calls the same path Missing because
// stat follows it.
bool exists_nofollow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

PathKind path_kind(const std::filesystem::path& path) {
    struct stat st;
    // ENOTDIR means a parent in the path is not a folder, so nothing can be there. Other errors,
    // such as EACCES, leave the answer open and must not be taken for absence.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Unknown;
    if (S_ISREG(st.st_mode)) return PathKind::File;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    return PathKind::Other;
}

bool create_private_dirs(const std::filesystem::path& dir, std::error_code& error) {
    // Missing::Make lets the judgement create the folder; success is the judgement's own truth
    // value, not merely an empty error.
    const FolderJudgement judged = judge_own_folder(dir, Missing::Make);
    error = judged.error;
    return static_cast<bool>(judged);
}

bool create_private_dirs(const std::filesystem::path& dir) {
    std::error_code error;
    return create_private_dirs(dir, error);
}

bool write_private_file(const std::filesystem::path& path, std::string_view data, std::error_code& error) {
    error.clear();
    // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link, so O_TRUNC
    // cannot empty the file a link names. Links in parent folders are still followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return false;
    }
    // The mode given to open only applies to a new file; an existing one is narrowed too.
    bool ok = ::fchmod(fd, 0600) == 0;
    if (!ok) error.assign(errno, std::generic_category());
    std::size_t off = 0;
    while (ok && off < data.size()) {
        // A write may take only part of the data, so off advances by what was accepted: of 10000
        // bytes with 4096 taken, the next call starts at 4096 and asks for 5904.
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            // A zero return sets no errno, so EIO stands in for it; it also ends a loop that would
            // make no progress.
            error.assign(n < 0 ? errno : EIO, std::generic_category());
        } else {
            off += static_cast<std::size_t>(n);
        }
    }
    // On disk before the caller renames it over the old file, so a power failure cannot leave an
    // empty file where the old content stood.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error.assign(errno, std::generic_category());
    }
    // The descriptor is closed on failure too, but a close error is reported only if nothing
    // failed earlier, so the first cause survives.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error.assign(errno, std::generic_category());
    }
    return ok;
}

bool write_private_file(const std::filesystem::path& path, std::string_view data) {
    std::error_code error;
    return write_private_file(path, data, error);
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The rename is atomic for other processes, which see either the old or the new file. Both
    // paths must be on one filesystem, or it fails with EXDEV.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    error.clear();
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error.assign(errno, std::generic_category());
    return false;
}

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    // Cleared only after the open succeeds: a failed open leaves the caller's string as it was,
    // while a later read error leaves the part read so far.
    out.clear();
    char buf[16384];
    std::error_code ec;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ec = {errno, std::generic_category()};
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ec;
}

RegularRead read_regular_file(const std::filesystem::path& path, std::size_t limit, std::string& out) {
    out.clear();
    auto refuse = [](struct stat const& st, std::size_t most) -> RegularRead {
        // A folder is reported as the system error EISDIR, other non-regular entries as a refusal
        // without an error code.
        if (S_ISDIR(st.st_mode)) return {{EISDIR, std::generic_category()}};
        if (!S_ISREG(st.st_mode)) return {{}, ReadRefusal::NotRegular};
        if (static_cast<std::uintmax_t>(st.st_size) > most) return {{}, ReadRefusal::TooLarge};
        return {};
    };
    // Looked at before it is opened, so that no device is opened at all; the open itself does not
    // wait (a FIFO put in place meanwhile), and what it opened is looked at again.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {{errno, std::generic_category()}};
    if (RegularRead refused = refuse(st, limit); !refused.ok()) return refused;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {{errno, std::generic_category()}};
    RegularRead result;
    if (::fstat(fd, &st) != 0) {
        result.error.assign(errno, std::generic_category());
    } else {
        result = refuse(st, limit);
    }
    char buf[16384];
    while (result.ok()) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error.assign(errno, std::generic_category());
        } else if (n == 0) {
            break;
        } else if (out.size() + static_cast<std::size_t>(n) > limit) {
            result.refusal = ReadRefusal::TooLarge;  // it grew while being read
        } else {
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // Unlike read_whole_file, a failure here never hands back partial content.
    if (!result.ok()) out.clear();
    return result;
}

std::error_code list_folder(const std::filesystem::path& dir, std::vector<std::filesystem::path>& names) {
    names.clear();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {errno, std::generic_category()};
    // readdir returns null both at the end and on error, and only errno tells them apart, so it is
    // zeroed before each call.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    const int err = errno;
    ::closedir(d);
    return err != 0 ? std::error_code(err, std::generic_category()) : std::error_code();
}

std::filesystem::path unique_temp_path_beside(const std::filesystem::path& path, std::string_view extension) {
    std::uint64_t tag = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&tag);
    std::size_t got = 0;
    while (got < sizeof tag) {
        const ssize_t n = ::getrandom(bytes + got, sizeof tag - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No random source: the process id and a count still keep live savers apart.
            static std::atomic<std::uint32_t> count{0};
            // Process id 1234 with count 5 gives 1234 in the upper 32 bits and 5 in the lower,
            // replacing any random bytes already gathered.
            tag = static_cast<std::uint64_t>(::getpid()) << 32 | count.fetch_add(1);
            break;
        }
    }
    return detail::tagged_temp_path(path, tag, extension);
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

bool remove_empty_dir(const std::filesystem::path& path) { return ::rmdir(path.c_str()) == 0; }

bool is_link_nofollow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_absolute_path(const std::filesystem::path& path) { return path.is_absolute(); }

bool same_path_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

bool is_dir_nofollow(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qv::platform
