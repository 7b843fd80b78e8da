#pragma once
// Per-user data protection for small secrets (the paired runtimes' device keys).
//
// seal_for_user turns a secret into opaque bytes that only the same user can open again (any program
// running as that user can); open_for_user reverses it. Linux keeps a per-user wrapping key in the
// Secret Service, so the bytes open on this machine only. Windows uses the system's user-scope data
// protection, whose keys travel with a roaming profile: like the paired-runtime store that holds them,
// in the roaming application-data folder, the bytes then open on every machine the profile reaches.
// Callers store the sealed bytes in a text form of their own and never write the plain secret.
//
// A wrapping key is made only when the keyring holds none, locked or not, and only while holding an
// exclusive lock on `creation_lock` (when given), so that two processes sealing their first secret
// at once end with one key; Windows has no key of its own and ignores the lock.
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::platform {

enum class ProtectFailure {
    Unavailable,  // the protection facility cannot be reached (no Secret Service)
    Locked,       // the keyring holding the key is locked and stayed locked (the unlock was refused)
    Refused,      // the facility answered, but these bytes cannot be opened (other user, tampered)
};

struct ProtectError {
    ProtectFailure kind;
    // A short description, never containing the secret: what failed in English, on Windows followed
    // by the system's own text for the error, which is in the user's display language.
    std::string text;
};

struct ProtectResult {
    bool ok = false;
    std::string bytes;   // sealed bytes (seal) or the plain secret (open) when ok
    ProtectError error{ProtectFailure::Unavailable, {}};
};

ProtectResult seal_for_user(std::string_view plain, const std::filesystem::path& creation_lock = {});
ProtectResult open_for_user(std::string_view sealed);

}  // namespace qv::platform
