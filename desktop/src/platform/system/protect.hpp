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
// A wrapping key is made only when the keyring holds none, locked or not, and only while holding
// the user's exclusive lock for it ("com.torvelin42.quarnvale/device-key-wrapping.lock" under
// /run/user/<uid> when that is the user's own folder with mode 0700, else under ~/.config of the
// home folder that the password database gives; from the environment only when that home folder is
// missing or cannot hold it, and then under HOME when it is the user's own folder that others cannot
// change), so that processes sealing their first secret at once, into whichever store and whatever
// their environment, end with one key; the key used is the one read back under that lock. A process
// waits at most 10 s for it. While the keyring stays locked, unlocking is asked for at most once per
// process: once refused, every call fails at once as Locked until one finds the keyring unlocked
// again. Windows has no key of its own, and nothing to unlock.
#include <string>
#include <string_view>

namespace qv::platform {

enum class ProtectFailure {
    Unavailable,  // the protection facility cannot be reached (no Secret Service)
    Locked,       // the keyring holding the key is locked and stayed locked (the unlock was refused)
    Refused,      // the facility answered, but these bytes cannot be opened (other user, tampered)
    KeyDamaged,   // the user's wrapping key is there but unreadable: nothing seals or opens until it
                  // is removed (the text names the keyring item), and pairing again would not help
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

ProtectResult seal_for_user(std::string_view plain);
ProtectResult open_for_user(std::string_view sealed);

// What the user can do when the facility could not be reached (Unavailable): the secret itself is
// intact, so the advice is to try again, never to make a new one. Linux: "start or unlock the
// keyring and try again".
std::string_view protection_unavailable_advice();

}  // namespace qv::platform
