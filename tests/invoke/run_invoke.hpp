// Runs the quarnvale-invoke harness as a child process with a chosen environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::invoke_testing {

struct InvokeRun {
    int exit_code = -1;
    std::vector<std::string> lines;  // standard output, one entry per line
    std::string err;                 // standard error

    std::string first() const { return lines.empty() ? std::string() : lines.front(); }
};

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

// `env` overrides the inherited environment; a value of nullopt removes the variable.
InvokeRun run_invoke(const std::vector<std::string>& args, const EnvOverrides& env = {});
// The same with the harness at another path (a copy installed beside files of its own), and with
// `uid` as another local account (its uid and gid, no other groups; only root can).
InvokeRun run_invoke_at(const std::string& program, const std::vector<std::string>& args,
                        const EnvOverrides& env = {}, std::optional<unsigned> uid = std::nullopt);

// The harness with "--stdin", fed one line at a time; killed when dropped unfinished.
class InvokeSession {
public:
    explicit InvokeSession(const EnvOverrides& env);
    ~InvokeSession();
    InvokeSession(const InvokeSession&) = delete;
    InvokeSession& operator=(const InvokeSession&) = delete;

    // Sends one line and reads the one answer line; nullopt when none comes within `guard_ms`.
    std::optional<std::string> ask(const std::string& line, int guard_ms = 30000);
    // Ends the input; the exit code, or -1 when the harness does not exit within `guard_ms`.
    int finish(int guard_ms = 30000);

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

}  // namespace qv::invoke_testing
