#pragma once
// Internal to the Linux half of the data protection: where the user's lock for making the first
// wrapping key lies. Every process of the user must find the same file whatever its environment (a
// desktop session, a shell or a cron job without XDG_RUNTIME_DIR or with another HOME), since they
// share one Secret Service and two keys made at once would replace each other; only where neither
// the session's folder nor the account's home folder can hold it does HOME decide.
//
//   auto place = make_wrapping_key_lock_folder(uid, "/run/user", passwd_home(uid), home_from_env);
//   if (!place.folder) fail(place.failure);   // names each folder tried, with the system's reason
//   lock.lock_within(*place.folder / "device-key-wrapping.lock", ...);
#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

// The folder that holds the lock of user `uid`: "<runtime_root>/<uid>/com.torvelin42.quarnvale" when
// "<runtime_root>/<uid>" is a folder (not a link) of that user's own with mode 0700, else
// "<home>/.config/com.torvelin42.quarnvale"; nothing when neither can be had (`home` empty or
// relative). The program passes "/run/user" and the home folder that the password database gives.
std::optional<std::filesystem::path> wrapping_key_lock_folder(unsigned uid, const std::filesystem::path& runtime_root,
                                                              const std::filesystem::path& home);

// The lock's folder, made when missing, or why none can be had.
struct WrappingKeyLockPlace {
    std::optional<std::filesystem::path> folder;
    std::string failure;  // when there is no folder: what was tried, each folder with the system's reason
};
// The folder that wrapping_key_lock_folder names for `passwd_home`, made; the home folder itself is
// never made. When there is no session folder and the home folder is missing or cannot hold it (not
// writable), "<env_home>/.config/com.torvelin42.quarnvale" instead, where `env_home` (HOME) is an
// absolute path to a folder of user `uid`'s own (not a link) that others cannot change, nor any
// folder above it.
WrappingKeyLockPlace make_wrapping_key_lock_folder(unsigned uid, const std::filesystem::path& runtime_root,
                                                   const std::filesystem::path& passwd_home,
                                                   const std::optional<std::filesystem::path>& env_home);

}  // namespace qv::platform
