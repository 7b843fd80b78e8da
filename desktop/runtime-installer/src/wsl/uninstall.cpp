#include "wsl/uninstall.hpp"

#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/text.hpp"
#include "wsl/runner.hpp"
#include "wsl/setup.hpp"

namespace qv::installer {
namespace fs = std::filesystem;
namespace pf = qv::platform;

namespace {

bool usable_token(std::string_view t) {
    return !t.empty() && t.size() <= 2048 && t.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// True when `path` lies strictly below `root`, component by component, and no folder between
// the two is a link: a link there would lead the removal to a folder outside the root.
bool below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    if (p == path.end()) return false;
    fs::path between = root;
    for (auto last = std::prev(path.end()); p != last; ++p) {
        between /= *p;
        if (pf::is_link_nofollow(between)) return false;
    }
    return true;
}

// Whether a fresh listing shows that the distro is no longer registered.
bool listing_confirms_gone() {
    auto r = run_wsl({"--list", "--verbose"}, kListingTimeout);
    const auto* out = std::get_if<WslOutput>(&r);
    return out != nullptr && !distro_listed(decode_output(out->out), kDistro);
}

// Whether the distro might be registered: listed, or the listing could not be taken.
bool distro_may_be_registered() {
    auto r = run_wsl({"--list", "--verbose"}, std::chrono::seconds(2));
    if (const auto* err = std::get_if<InstallerServiceError>(&r))
        return err->kind != InstallerServiceErrorKind::WslUnavailable;
    if (std::holds_alternative<WslTimedOut>(r)) return true;
    return distro_listed(decode_output(std::get<WslOutput>(r).out), kDistro);
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

bool has_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
}

}  // namespace

Expected<std::string, InstallError> read_distro_operator_token() {
    auto r = run_wsl({"-d", std::string(kDistro), "-u", "root", "--", "cat", "/etc/quarnvale/operator-token"},
                     kTokenReadTimeout);
    if (std::holds_alternative<WslTimedOut>(r))
        return unexpected(InstallError::wsl_step("the operator token read timed out (is the WSL distro responsive?)"));
    if (const auto* err = std::get_if<InstallerServiceError>(&r))
        return unexpected(InstallError::wsl_step(installer_service_error_text(*err)));
    const auto& out = std::get<WslOutput>(r);
    if (out.exit_code != 0)
        return unexpected(InstallError::wsl_step("the operator token read failed with exit code " +
                                                 std::to_string(out.exit_code) + " (is the runtime provisioned?)"));
    std::string decoded = decode_output(out.out);
    std::string token(pf::trim_unicode(decoded));
    if (!usable_token(token))
        return unexpected(
            InstallError::wsl_step("the operator token read returned no usable value (is the runtime provisioned?)"));
    return token;
}

ServiceResult<std::string> fetch_distro_operator_token() {
    auto r = read_distro_operator_token();
    if (!r) return unexpected(ServiceError::setup(display_install_error(r.error())));
    return std::move(*r);
}

Expected<std::string, InstallError> uninstall_runtime() {
    const std::string distro(kDistro);
    (void)run_wsl({"--terminate", distro}, kTerminateTimeout);

    auto r = run_wsl({"--unregister", distro}, kUnregisterTimeout);
    if (std::holds_alternative<WslTimedOut>(r)) return unexpected(InstallError::wsl_step("wsl --unregister timed out"));
    if (const auto* err = std::get_if<InstallerServiceError>(&r))
        return unexpected(InstallError::wsl_step(installer_service_error_text(*err)));
    const auto& out = std::get<WslOutput>(r);
    if (out.exit_code != 0) {
        std::string err = pf::ascii_upper(decode_output(out.err));
        // DISTRO_NOT_FOUND is wsl.exe's own code; a bare "not found" may come from anything
        // (a missing helper, say), so it only counts once the listing agrees.
        bool gone = err.find("DISTRO_NOT_FOUND") != std::string::npos ||
                    (err.find("NOT FOUND") != std::string::npos && listing_confirms_gone());
        if (!gone)
            return unexpected(InstallError::wsl_step("wsl --unregister failed with exit code " +
                                                     std::to_string(out.exit_code)));
    }

    (void)run_wsl({"--shutdown"}, kShutdownTimeout);
    pf::sleep_for(kAfterShutdownPause);

    const fs::path root = state_root();
    std::vector<std::string> removed, left;
    for (const fs::path& dir : {distro_install_dir(), bundle_cache_dir()}) {
        if (!below(dir, root)) continue;
        bool done = false;
        for (int attempt = 1; attempt <= kFolderRemovalTries && !done; ++attempt) {
            auto result = pf::remove_tree_nofollow(dir);
            if (result != pf::RemoveResult::Failed) {
                removed.push_back(pf::path_text(dir));
                done = true;
            } else if (attempt < kFolderRemovalTries) {
                pf::sleep_for(kFolderRemovalPause);
            }
        }
        if (!done && pf::exists_nofollow(dir)) left.push_back(pf::path_text(dir));
    }

    const fs::path setup = setup_json_path();
    if (pf::remove_file(setup)) removed.push_back(pf::path_text(setup));
    else if (pf::exists_nofollow(setup)) left.push_back(pf::path_text(setup));

    if (pf::exists_nofollow(root) && pf::ascii_upper(pf::path_text(root)).find("QUARNVALE") != std::string::npos) {
        for (int attempt = 1; attempt <= kFolderRemovalTries; ++attempt) {
            auto result = pf::remove_tree_nofollow(root);
            if (result == pf::RemoveResult::Gone) break;
            if (result == pf::RemoveResult::Removed) {
                removed.push_back("<full state root removed>");
                break;
            }
            if (attempt < kFolderRemovalTries) pf::sleep_for(kFolderRemovalPause);
        }
    }
    if (pf::exists_nofollow(root) && has_entries(root))
        left.push_back(pf::path_text(root) + " (state root not fully removed)");

    std::string message = removed.empty()
                              ? "The Quarnvale runtime was uninstalled (distro unregistered; no local state files remained)."
                              : "The Quarnvale runtime was uninstalled. Removed: " + join(removed) + ".";
    if (!left.empty()) message += " Left behind (in use): " + join(left) + ".";
    return message;
}

ServiceResult<std::string> run_runtime_uninstall() {
    auto r = uninstall_runtime();
    if (!r) return unexpected(ServiceError::setup(display_install_error(r.error())));
    return std::move(*r);
}

void purge_stale_state() {
    const fs::path root = state_root();
    // A root that is a link is left alone: its entries live somewhere else.
    if (!pf::is_dir_nofollow(root)) return;
    if (!pf::iequals_ascii(pf::path_text(root.filename()), "quarnvale")) return;
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& entry : entries) {
        for (int attempt = 1; attempt <= kPurgeTries; ++attempt) {
            if (pf::remove_tree_nofollow(entry) != pf::RemoveResult::Failed) break;
            if (attempt < kPurgeTries) pf::sleep_for(kPurgePause);
        }
    }
    pf::remove_empty_dir(root);
}

void purge_stale_state_once() {
    std::error_code ec;
    if (fs::exists(setup_json_path(), ec)) return;
    // Without a setup record a registered distro is a partial install; its disk lives under
    // the state root and must survive until the operator uninstalls.
    if (distro_may_be_registered()) return;
    purge_stale_state();
}

void trigger_stale_state_purge() {
    static std::once_flag once;
    std::call_once(once, purge_stale_state_once);
}

}  // namespace qv::installer
