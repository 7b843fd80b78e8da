/*
 * Forks and executes a program with a rebuilt environment and captures what it writes, either in
 * one run to completion or as a session of line questions and answers. The one-shot path drains
 * both output pipes together before it reaps the child, so a full pipe cannot block it. A session
 * keeps the child's pid and its pipe ends between calls: the constructor sets them, each question
 * uses the pipes, and finishing or destruction closes them and reaps. Both paths build the
 * argument and environment arrays before the fork.
 */
#include "run_invoke.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "child_wait.hpp"

extern char** environ;

namespace qv::invoke_testing {

namespace {

// The inherited environment with `env` applied, as "KEY=value" texts.
std::vector<std::string> environment_with(const EnvOverrides& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c"; an entry
        // without '=' is dropped.
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// The result points into the strings' own storage, so `strings` must outlive it unchanged. The
// closing null is the end mark execve looks for.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

InvokeRun run_invoke(const std::vector<std::string>& args, const EnvOverrides& env) {
    return run_invoke_at(QV_INVOKE_PATH, args, env);
}

InvokeRun run_invoke_at(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
                        std::optional<unsigned> uid) {
    InvokeRun run;
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the dup2 copies on 1 and
    // 2 do not carry the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;

    std::vector<std::string> env_strings = environment_with(env);
    std::vector<char*> envp = pointers(env_strings);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_strings);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // The user id goes last, because dropping root first would make the group calls fail. Exit
        // code 126 marks a failure here, 127 a failed execve.
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string out_text, err_text;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    // Every call it makes has a time-out of its own, the longest well under this: a run that is
    // still going then is stuck, and is killed so that its test fails instead of waiting for good.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            err_text += "\n(the run was killed after three minutes)\n";
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        // A signal only cut the wait short; the next pass works out the time left again.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up counts as readable, since read must still fetch the last bytes and then
            // report the end. A closed entry has fd -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (const pollfd& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    const auto status = qv::peers::wait_child(pid, std::chrono::seconds(10));
    // Death by a signal, the time-out kill included, gives -1.
    run.exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    std::istringstream lines(out_text);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    run.err = err_text;
    return run;
}

InvokeSession::InvokeSession(const EnvOverrides& env) {
    int in[2], out[2];
    // After an early return the members keep their -1, which the other methods take as no child
    // and no pipe.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    std::vector<std::string> env_strings = environment_with(env);
    std::vector<char*> envp = pointers(env_strings);
    std::vector<std::string> argv_strings{QV_INVOKE_PATH, "--stdin"};
    std::vector<char*> argv = pointers(argv_strings);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

// The pid check matters: kill with -1 would signal every process the caller may signal.
InvokeSession::~InvokeSession() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> InvokeSession::ask(const std::string& line, int guard_ms) {
    const std::string sent = line + "\n";
    if (in_ < 0 || ::write(in_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return std::nullopt;
    while (buffered_.find('\n') == std::string::npos) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, guard_ms) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
    auto nl = buffered_.find('\n');
    std::string answer = buffered_.substr(0, nl);
    // Bytes after the newline stay for the next call: "a\nb" answers "a" and keeps "b".
    buffered_.erase(0, nl + 1);
    return answer;
}

// Closing the pipe gives the child its end of input, then waitpid is tried every 10 ms. After a
// time-out pid_ stays set, so the destructor still kills the child.
int InvokeSession::finish(int guard_ms) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    for (int waited = 0; pid_ > 0 && waited <= guard_ms; waited += 10) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The pid is reaped and may be reused, so the destructor must not signal it.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        ::usleep(10000);
    }
    return -1;
}

}  // namespace qv::invoke_testing
