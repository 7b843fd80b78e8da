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

// `env` overrides the inherited environment; a value of nullopt removes the variable.
InvokeRun run_invoke(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {});
// The same with the harness at another path (a copy installed beside files of its own).
InvokeRun run_invoke_at(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace qv::invoke_testing
