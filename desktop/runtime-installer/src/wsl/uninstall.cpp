#include "wsl/uninstall.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "platform/system/clock.hpp"
#include "platform/system/fs.hpp"
#include "platform/system/held_folder.hpp"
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

// The components of `path` below `root`; nothing unless it lies strictly below it.
std::optional<std::vector<fs::path>> components_below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    std::vector<fs::path> parts;
    for (; p != path.end(); ++p)
        if (!p->empty()) parts.push_back(*p);
    if (parts.empty()) return std::nullopt;
    return parts;
}

// The folder holding the last of `parts`, reached from `root` with every folder on the way held
// (kept in `chain`); nullptr when one of them is missing (Missing), a link or no folder (Link), or
// cannot be opened (Failed).
const pf::HeldFolder* walk_down(const pf::HeldFolder& root, const std::vector<fs::path>& parts,
                                std::vector<pf::HeldFolder>& chain, pf::HeldFolder::Status& status) {
    chain.clear();
    chain.reserve(parts.size());
    const pf::HeldFolder* at = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        chain.push_back(at->open_folder(parts[i]));
        at = &chain.back();
        if (!at->held()) {
            status = at->status() == pf::HeldFolder::Status::NotAFolder ? pf::HeldFolder::Status::Link : at->status();
            return nullptr;
        }
    }
    status = pf::HeldFolder::Status::Held;
    return at;
}

enum class Outcome { Removed, AlreadyGone, Vanished, LeftBehind, Skipped };

// Removes the folder `parts` below the held root, up to kFolderRemovalTries times. AlreadyGone:
// nothing was there at the first look; Vanished: it went by itself after failed tries; Skipped: a
// folder on the way is a link (or no folder), so the target does not lie inside the root.
Outcome remove_below(const pf::HeldFolder& root, const std::vector<fs::path>& parts) {
    bool seen = false;
    for (int attempt = 1; attempt <= kFolderRemovalTries; ++attempt) {
        std::vector<pf::HeldFolder> chain;
        pf::HeldFolder::Status status;
        const pf::HeldFolder* parent = walk_down(root, parts, chain, status);
        pf::RemoveResult result = pf::RemoveResult::Failed;
        if (parent != nullptr) {
            result = parent->remove(parts.back());
        } else if (status == pf::HeldFolder::Status::Missing) {
            result = pf::RemoveResult::Gone;
        } else if (status == pf::HeldFolder::Status::Link) {
            return Outcome::Skipped;
        }
        if (result == pf::RemoveResult::Removed) return Outcome::Removed;
        if (result == pf::RemoveResult::Gone) return seen ? Outcome::Removed : Outcome::AlreadyGone;
        seen = true;
        if (attempt < kFolderRemovalTries) pf::sleep_for(kFolderRemovalPause);
    }
    std::vector<pf::HeldFolder> chain;
    pf::HeldFolder::Status status;
    const pf::HeldFolder* parent = walk_down(root, parts, chain, status);
    if (parent == nullptr) return status == pf::HeldFolder::Status::Missing ? Outcome::Vanished : Outcome::LeftBehind;
    return parent->contains(parts.back()) == pf::Presence::Absent ? Outcome::Vanished : Outcome::LeftBehind;
}

// Whether a fresh listing shows that the distro is no longer registered.
bool listing_confirms_gone() {
    return read_listing(run_wsl({"--list", "--verbose"}, kListingTimeout), kDistro) == DistroListing::Absent;
}

// Whether the distro might be registered. Only two answers say it is not: a whole listing that
// does not name it, and no wsl.exe at all. A wsl.exe that is there but cannot be started, a
// listing that failed, was cut or did not end in time tell nothing.
bool distro_may_be_registered() {
    auto r = run_wsl({"--list", "--verbose"}, kPurgeListingTimeout);
    return !wsl_absent(r) && read_listing(r, kDistro) != DistroListing::Absent;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

// Whether the state root may be worked in: a real folder of the user's, the system's or the
// administrators'. Anyone can make the program-data folder's "quarnvale" before the runtime is
// installed, as a link to a folder of the user's or as a folder of their own to put links into.
bool usable_root(const pf::HeldFolder& root) { return root.held() && root.trusted_owner(); }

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
    // Only a whole answer holds the token: a stream cut or still open at the deadline may hold more.
    if (!whole(out) || !usable_token(token))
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
        // DISTRO_NOT_FOUND is wsl.exe's own code; a bare "not found" may come from anything (a
        // missing helper, an element of the system), so it only counts once a whole listing shows
        // the distro gone.
        bool gone = err.find("DISTRO_NOT_FOUND") != std::string::npos ||
                    (err.find("NOT FOUND") != std::string::npos && listing_confirms_gone());
        if (!gone)
            return unexpected(InstallError::wsl_step("wsl --unregister failed with exit code " +
                                                     std::to_string(out.exit_code)));
    }

    (void)run_wsl({"--shutdown"}, kShutdownTimeout);
    pf::sleep_for(kAfterShutdownPause);

    const fs::path root_path = state_root();
    pf::HeldFolder root = pf::HeldFolder::open(root_path);
    std::vector<std::string> removed, left;
    // With no state root the folders below it are gone as well, and named so.
    const bool no_root = root.status() == pf::HeldFolder::Status::Missing;
    if (usable_root(root) || no_root) {
        for (const fs::path& dir : {distro_install_dir(), bundle_cache_dir()}) {
            auto parts = components_below(dir, root_path);
            if (!parts) continue;
            switch (no_root ? Outcome::AlreadyGone : remove_below(root, *parts)) {
                case Outcome::Removed:
                case Outcome::AlreadyGone:
                    removed.push_back(pf::path_text(dir));
                    break;
                case Outcome::LeftBehind:
                    left.push_back(pf::path_text(dir));
                    break;
                case Outcome::Vanished:
                case Outcome::Skipped:
                    break;
            }
        }
    }
    if (usable_root(root)) {
        const fs::path setup = setup_json_path();
        if (auto parts = components_below(setup, root_path); parts && parts->size() == 1) {
            const auto result = root.remove_file(parts->front());
            if (result == pf::RemoveResult::Removed) removed.push_back(pf::path_text(setup));
            else if (result == pf::RemoveResult::Failed && root.contains(parts->front()) != pf::Presence::Absent)
                left.push_back(pf::path_text(setup));
        }

        if (pf::ascii_upper(pf::path_text(root_path)).find("QUARNVALE") != std::string::npos) {
            for (int attempt = 1; attempt <= kFolderRemovalTries; ++attempt) {
                // Named removed only when nothing stayed inside and the folder itself went.
                const bool emptied = root.remove_contents();
                const auto result = root.remove_self();
                if (result == pf::RemoveResult::Gone) break;
                if (result == pf::RemoveResult::Removed && emptied) {
                    removed.push_back("<full state root removed>");
                    break;
                }
                if (!root.held()) break;
                if (attempt < kFolderRemovalTries) pf::sleep_for(kFolderRemovalPause);
            }
        }
        if (root.held()) {
            auto entries = root.entries();
            if (entries && !entries->empty()) left.push_back(pf::path_text(root_path) + " (state root not fully removed)");
        }
    } else if (!no_root) {
        // Not looked into: a link, someone else's folder, or one that could not be opened.
        left.push_back(pf::path_text(root_path) + " (state root not fully removed)");
    }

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
    const fs::path root_path = state_root();
    if (!pf::iequals_ascii(pf::path_text(root_path.filename()), "quarnvale")) return;
    pf::HeldFolder root = pf::HeldFolder::open(root_path);
    // A link's entries live somewhere else, and a folder of someone else's holds what they chose.
    if (!usable_root(root)) return;
    if (auto entries = root.entries()) {
        for (const auto& entry : *entries) {
            for (int attempt = 1; attempt <= kPurgeTries; ++attempt) {
                if (root.remove(entry) != pf::RemoveResult::Failed) break;
                if (attempt < kPurgeTries) pf::sleep_for(kPurgePause);
            }
        }
    }
    root.remove_self();  // only when empty
}

void purge_stale_state_once() {
    // Only a setup record that is surely missing lets the purge run: one whose state cannot be read
    // (no access, a name the system cannot take) may well be there.
    if (pf::path_kind(setup_json_path()) != pf::PathKind::Missing) return;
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
