#pragma once
// Internal to the Linux half of the data protection: where the user's lock for making the first
// wrapping key lies. Every process of the user must find the same file whatever its environment (a
// desktop session, a shell or a cron job without XDG_RUNTIME_DIR or with another HOME), since they
// share one Secret Service and two keys made at once would replace each other.
#include <filesystem>
#include <optional>

namespace qv::platform {

// The folder that holds the lock of user `uid`: "<runtime_root>/<uid>/com.torvelin42.quarnvale" when
// "<runtime_root>/<uid>" is a folder (not a link) of that user's own with mode 0700, else
// "<home>/.config/com.torvelin42.quarnvale"; nothing when neither can be had (`home` empty or
// relative). The program passes "/run/user" and the home folder that the password database gives.
std::optional<std::filesystem::path> wrapping_key_lock_folder(unsigned uid, const std::filesystem::path& runtime_root,
                                                              const std::filesystem::path& home);

}  // namespace qv::platform
