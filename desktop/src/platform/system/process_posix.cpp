#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/system/env.hpp"
#include "platform/system/process.hpp"

extern char** environ;

namespace qv::platform {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
};

bool make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read.fd = fds[0];
    p.write.fd = fds[1];
    return true;
}

std::int32_t code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Whether nothing at all lies at the program's name: the name itself when it holds a folder, else
// each candidate on PATH (the C library's default when PATH is unset). A dangling link is
// something, and so is anything that cannot be looked at.
bool nothing_at(const std::string& program) {
    auto absent = [](const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    };
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return absent(program);
    const std::string path = env_var("PATH").value_or("/bin:/usr/bin");
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = end == start ? "." : path.substr(start, end - start);
        if (!absent(dir + "/" + program)) return false;
        start = end + 1;
    }
    return true;
}

// Spawns the child with the requested stdio; pipes[i] holds our end for the piped streams. A
// failed start sets `no_program` when the program is not there at all: the spawn said ENOENT (as it
// does too for a script whose interpreter is missing, or a missing /dev/null) and a look at its
// name finds nothing.
int spawn(const ProcessSpec& spec, Stdio modes[3], Pipe pipes[3], bool* no_program = nullptr) {
    if (no_program != nullptr) *no_program = false;
    if (argument_fault(spec)) return -1;
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0) return -1;
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        if (modes[i] == Stdio::Null) {
            ok = posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
        } else if (modes[i] == Stdio::Pipe) {
            ok = make_pipe(pipes[i]);
            if (ok) {
                int child_end = i == 0 ? pipes[i].read.fd : pipes[i].write.fd;
                ok = posix_spawn_file_actions_adddup2(&fa, child_end, i) == 0;
            }
        }
    }
    // Nothing but the three standard streams reaches the child: an inherited socket (a
    // forwarder tunnel, say) would stay open in it after we close ours, so its peer would never
    // see the end.
    if (ok) ok = posix_spawn_file_actions_addclosefrom_np(&fa, 3) == 0;
    std::vector<std::string> argv_store;
    argv_store.push_back(spec.program);
    for (const auto& a : spec.args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (ok) {
        const int error = posix_spawnp(&pid, spec.program.c_str(), &fa, nullptr, argv.data(), environ);
        if (error != 0) {
            pid = -1;
            if (no_program != nullptr) *no_program = error == ENOENT && nothing_at(spec.program);
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    // Our copies of the child's ends go away now, so EOF arrives when the child exits.
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Pipe) continue;
        if (i == 0) pipes[i].read.reset();
        else pipes[i].write.reset();
    }
    return ok ? pid : -1;
}

enum class Drained { More, Ended, Failed };

// Reads what is available without blocking, keeping what the bound allows; More while the stream
// is still open.
Drained drain(int fd, std::string& sink, bool& cut) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            keep_output(sink, cut, std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return Drained::Ended;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::More;
        return Drained::Failed;
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string system_program(std::string_view name) { return std::string(name); }

RunResult run_process(const ProcessSpec& spec, Duration timeout, Duration poll_interval) {
    RunResult result;
    Stdio modes[3] = {spec.in, spec.out, spec.err};
    Pipe pipes[3];
    bool no_program = false;
    pid_t pid = spawn(spec, modes, pipes, &no_program);
    if (pid < 0) {
        result.status = no_program ? RunStatus::NoSuchProgram : RunStatus::StartFailed;
        result.error = argument_fault(spec).value_or("");
        return result;
    }
    const TimePoint deadline = now() + timeout;
    pipes[0].write.reset();  // a piped stdin gets EOF at once: nothing is ever written to it
    Fd pidfd(open_pidfd(pid));
    std::string* sinks[3] = {nullptr, &result.output.out, &result.output.err};
    bool* cuts[3] = {nullptr, &result.output.out_cut, &result.output.err_cut};
    bool* opens[3] = {nullptr, &result.output.out_open, &result.output.err_open};
    bool open[3] = {false, modes[1] == Stdio::Pipe, modes[2] == Stdio::Pipe};
    for (int i = 1; i < 3; ++i)
        if (open[i]) ::fcntl(pipes[i].read.fd, F_SETFL, ::fcntl(pipes[i].read.fd, F_GETFL) | O_NONBLOCK);
    auto read_streams = [&] {
        for (int i = 1; i < 3; ++i) {
            if (!open[i]) continue;
            const Drained d = drain(pipes[i].read.fd, *sinks[i], *cuts[i]);
            if (d == Drained::More) continue;
            open[i] = false;
            if (d == Drained::Failed) *cuts[i] = true;  // what came after the failure is unknown
        }
    };
    bool exited = false;

    for (;;) {
        if (!exited) {
            int status = 0;
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                result.status = RunStatus::WaitFailed;
                return result;
            }
            if (w == pid) {
                // Reaped: from here on the pid may be another process's, and is never signalled.
                exited = true;
                result.output.exit_code = code_of(status);
                pidfd.reset();
            }
        }
        if (exited) {
            read_streams();
            if (!open[1] && !open[2]) {
                result.status = RunStatus::Finished;
                return result;
            }
        }
        TimePoint t = now();
        if (t >= deadline) {
            if (exited) {
                // Something the child started still holds a stream: what came so far is all there is.
                for (int i = 1; i < 3; ++i)
                    if (open[i]) *cuts[i] = *opens[i] = true;
                result.status = RunStatus::Finished;
                return result;
            }
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.status = RunStatus::TimedOut;
            result.output = {};
            return result;
        }
        Duration slice = std::min<Duration>(poll_interval, deadline - t);
        Duration real = to_real(slice);
        pollfd fds[3];
        nfds_t n = 0;
        for (int i = 1; i < 3; ++i)
            if (open[i]) fds[n++] = {pipes[i].read.fd, POLLIN, 0};
        if (pidfd.fd >= 0) fds[n++] = {pidfd.fd, POLLIN, 0};
        timespec ts{static_cast<time_t>(real.count() / 1000000000), static_cast<long>(real.count() % 1000000000)};
        if (real.count() < 0) ts = {0, 0};
        int rc = ::ppoll(fds, n, &ts, nullptr);
        if (rc <= 0) continue;
        read_streams();
    }
}

// Whether the child has been waited for; kill() and the reaping step of wait() take `mu`, so a
// kill can never reach a process id that the system has handed to someone else.
struct ChildProcess::Reaping {
    std::mutex mu;
    bool reaped = false;
};

std::optional<ChildProcess> ChildProcess::start(const ProcessSpec& spec) {
    Stdio modes[3] = {Stdio::Null, Stdio::Null, Stdio::Null};
    Pipe pipes[3];
    pid_t pid = spawn(spec, modes, pipes);
    if (pid < 0) return std::nullopt;
    return ChildProcess(pid, std::make_shared<Reaping>());
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), reaping_(std::move(other.reaping_)) {}

ChildProcess::~ChildProcess() = default;

std::optional<std::int32_t> ChildProcess::wait() {
    if (!reaping_) return std::nullopt;
    {
        std::lock_guard lock(reaping_->mu);
        if (reaping_->reaped) return std::nullopt;
    }
    // Wait for the exit without reaping, then reap under the lock.
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return std::nullopt;
    }
    std::lock_guard lock(reaping_->mu);
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaping_->reaped = true;
    if (w != pid_) return std::nullopt;
    return code_of(status);
}

void ChildProcess::kill() {
    if (!reaping_) return;
    std::lock_guard lock(reaping_->mu);
    if (!reaping_->reaped) ::kill(pid_, SIGKILL);
}

bool start_detached(const ProcessSpec& spec) {
    Stdio modes[3] = {spec.in, spec.out == Stdio::Pipe ? Stdio::Null : spec.out,
                      spec.err == Stdio::Pipe ? Stdio::Null : spec.err};
    if (modes[0] == Stdio::Pipe) modes[0] = Stdio::Null;
    Pipe pipes[3];
    pid_t pid = spawn(spec, modes, pipes);
    if (pid < 0) return false;
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace qv::platform
