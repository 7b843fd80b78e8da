#include "adapter/runtime/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/system/env.hpp"
#include "platform/system/text.hpp"

namespace qv::runtime {
namespace fs = std::filesystem;

namespace {

// Saves share one temporary name, so they run one at a time within the process.
std::mutex g_save_mu;

ServiceError store_error(const char* text) { return ServiceError::token_store(text); }

// Creates every missing folder of `dir`, each owner-only.
bool make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !make_private_dirs(parent)) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    return errno == EEXIST && fs::is_directory(dir, ec);
}

bool write_private_file(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t off = 0;
    while (ok && off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

fs::path operator_token_path() {
    if (auto v = platform::env_var("QUARNVALE_OPERATOR_TOKEN_FILE"); v && !platform::trim_unicode(*v).empty())
        return fs::path(*v);
    return platform::user_app_data_dir() / "com.torvelin42.quarnvale" / "operator-token";
}

fs::path operator_token_temp_path(const fs::path& path) {
    fs::path tmp = path;
    tmp.replace_extension("quarnvale-tmp");
    return tmp;
}

std::optional<std::string> read_operator_token(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = ss.str();
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    std::string trimmed(platform::trim_unicode(text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

ServiceStatus save_operator_token_file(const fs::path& path, std::string_view token) {
    std::string_view t = platform::trim_unicode(token);
    if (t.empty()) return unexpected(store_error("the operator token is empty"));
    if (t.size() > kMaxOperatorTokenBytes) return unexpected(store_error("the operator token is too long"));
    if (t.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return unexpected(store_error("the operator token contains invalid characters"));

    std::lock_guard lock(g_save_mu);
    fs::path parent = path.parent_path();
    if (!parent.empty() && !make_private_dirs(parent))
        return unexpected(store_error("the operator token storage directory cannot be created"));
    fs::path tmp = operator_token_temp_path(path);
    if (!write_private_file(tmp, t)) {
        ::unlink(tmp.c_str());
        return unexpected(store_error("the operator token file cannot be written"));
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return unexpected(store_error("the operator token file cannot be finalized"));
    }
    return {};
}

ServiceResult<bool> seed_operator_token(std::string_view token) {
    fs::path path = operator_token_path();
    if (read_operator_token(path)) return false;
    if (auto ok = save_operator_token_file(path, token); !ok) return unexpected(ok.error());
    return true;
}

bool operator_token_configured() { return read_operator_token(operator_token_path()).has_value(); }

ServiceResult<std::string> choose_operator_token(const std::optional<std::string>& stored,
                                                 const ServiceResult<std::string>& distro_read) {
    if (stored) return *stored;
    if (!distro_read) return unexpected(distro_read.error());
    std::string trimmed(platform::trim_unicode(*distro_read));
    if (trimmed.empty())
        return unexpected(store_error(
            "no operator token is available (none is stored locally and the distro read returned nothing)"));
    return trimmed;
}

}  // namespace qv::runtime
