// A Secret Service of the demo's own: a session bus (dbus-daemon) and a gnome-keyring-daemon with a
// login keyring unlocked with an empty password (made on the folder's first use and kept in it for
// later runs), both ended with the demo (by pid in the destructor, and by the kernel should the
// demo die first).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qv::demo {

class PrivateKeyring {
public:
    explicit PrivateKeyring(const std::filesystem::path& dir);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Empty when the keyring could not be started (see error()).
    const std::string& bus_address() const { return bus_address_; }
    const std::string& error() const { return error_; }

private:
    std::string bus_address_;
    std::string error_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

}  // namespace qv::demo
