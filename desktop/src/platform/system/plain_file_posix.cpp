#include "platform/system/plain_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qv::platform {

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

}  // namespace

std::optional<PlainFile> PlainFile::create_new(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    // Only the name goes: a link's target and a hard link's other names keep their bytes.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int e = errno;
        struct stat st;
        const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        error = errno_code(folder ? EISDIR : e);
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno_code(errno);
        return std::nullopt;
    }
    return PlainFile(fd);
}

std::optional<PlainFile> PlainFile::open_existing(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    // Non-blocking, so that a pipe planted at the name cannot hold the open; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno_code(errno);
        return std::nullopt;
    }
    PlainFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) error = errno_code(errno);
    else if (S_ISDIR(st.st_mode)) error = errno_code(EISDIR);
    else if (!S_ISREG(st.st_mode)) error = errno_code(EINVAL);
    else if (st.st_nlink != 1) error = errno_code(EMLINK);
    if (error) return std::nullopt;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

PlainFile::~PlainFile() {
    if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

bool PlainFile::write(std::string_view bytes, std::error_code& error) {
    error.clear();
    const int fd = static_cast<int>(handle_);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = errno_code(n < 0 ? errno : EIO);
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::size_t> PlainFile::read(char* buffer, std::size_t size, std::error_code& error) {
    error.clear();
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        error = errno_code(errno);
        return std::nullopt;
    }
}

bool PlainFile::close(std::error_code& error) {
    error.clear();
    if (handle_ == kNone) return true;
    const int fd = static_cast<int>(handle_);
    handle_ = kNone;
    if (::close(fd) == 0) return true;
    error = errno_code(errno);
    return false;
}

}  // namespace qv::platform
