#include "private_keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "child_wait.hpp"
#include "eventually.hpp"

extern char** environ;

namespace qv::demo {

namespace fs = std::filesystem;

namespace {

// Starts `argv` with `extra_env` added, stdin from `stdin_fd` (or /dev/null) and its output in
// `log`; the child gets SIGTERM when the demo ends.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int stdin_fd,
            const fs::path& log) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The demo blocks the termination signals for its own wait; its children must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    const int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (const auto& e : extra_env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// A daemon that does not end on SIGTERM is killed after a few seconds: the demo's own end waits here.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    (void)qv::peers::stop_child(pid, std::chrono::seconds(5));
    pid = -1;
}

bool secrets_owned(const std::string& bus) {
    const std::string cmd = "dbus-send --bus='" + bus +
                            "' --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
                            "string:org.freedesktop.secrets 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out.find("boolean true") != std::string::npos;
}

}  // namespace

PrivateKeyring::PrivateKeyring(const fs::path& dir) {
    using namespace std::chrono_literals;
    // The keyring's data stays for a later run on the same folder; its bus and run folder are made anew.
    fs::remove_all(dir / "run");
    fs::remove(dir / "bus");
    fs::create_directories(dir / "run");
    fs::create_directories(dir / "data");
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path socket = dir / "bus";
    const std::string address = "unix:path=" + socket.string();
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, {}, -1, dir / "bus.log");
    // The daemons' start is bounded only against one that never comes up: a loaded machine is slow.
    if (!qv::peers::eventually([&] { return fs::exists(socket); })) {
        error_ = "the session bus did not start (see " + (dir / "bus.log").string() + ")";
        stop(bus_);
        return;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = "no pipe for the keyring's password";
        stop(bus_);
        return;
    }
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     {"DBUS_SESSION_BUS_ADDRESS=" + address, "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                      "XDG_DATA_HOME=" + (dir / "data").string()},
                     pipe_fds[0], dir / "keyring.log");
    ::close(pipe_fds[0]);
    // The empty password of the new login keyring; the daemon reads until the pipe ends.
    (void)!::write(pipe_fds[1], "\n", 1);
    ::close(pipe_fds[1]);
    if (!qv::peers::eventually([&] { return secrets_owned(address); })) {
        error_ = "the Secret Service did not start (see " + (dir / "keyring.log").string() + ")";
        stop(keyring_);
        stop(bus_);
        return;
    }
    bus_address_ = address;
}

PrivateKeyring::~PrivateKeyring() {
    stop(keyring_);
    stop(bus_);
}

}  // namespace qv::demo
