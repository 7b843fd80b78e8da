// quarnvale-invoke: runs console commands through the real dispatcher without a window.
//
//   quarnvale-invoke [--wait] <command> [<json-args>]
//   quarnvale-invoke --stdin
//
// Prints "ok <answer JSON>" (exit 0) or "err <error text>" (exit 1). With --wait it then waits until
// no job is queued or running and prints the job snapshots as one JSON array. With --stdin it reads
// one "<command> <json-args>" per line (the arguments may be left out; blank lines are skipped),
// runs each to its answer before reading the next, answers each with one such line, and exits 0
// when its input ends; what a command started (a forwarder tunnel, say) lives until then.
// Events the commands emit go to standard error, one "event <name> <payload>" line each. The
// environment is read as the desktop reads it (QUARNVALE_*, APPDATA, PROGRAMDATA; on Linux PATH for
// wsl.exe, which Windows takes from its system folder alone).
#include "adapter/jobs/job_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/headless.hpp"
#include "platform/system/host.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

int usage() {
    std::cerr << "usage: quarnvale-invoke [--wait] <command> [<json-args>]\n"
                 "       quarnvale-invoke --stdin\n";
    return 2;
}

// Runs one command through the dispatcher and waits for its answer.
qv::commands::Settlement run_command(const qv::commands::InvokeHandler& handler,
                                     const std::shared_ptr<qv::commands::HeadlessApp>& app, const std::string& command,
                                     const std::string& args) {
    auto responder = std::make_shared<qv::commands::HeadlessResponder>();
    handler(qv::commands::Invocation{command, args, responder, app});
    std::optional<qv::commands::Settlement> settled;
    while (!(settled = responder->wait_for(std::chrono::hours(1)))) {
    }
    return *settled;
}

std::string answer_line(const qv::commands::Settlement& settled) {
    return (settled.ok ? "ok " : "err ") + settled.text;
}

// One command per line until the input ends.
int serve_stdin(const qv::commands::InvokeHandler& handler, const std::shared_ptr<qv::commands::HeadlessApp>& app) {
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const auto end = line.find_first_of(" \t", start);
        const std::string command = line.substr(start, end - start);
        std::string args = end == std::string::npos ? std::string() : line.substr(end + 1);
        const auto first = args.find_first_not_of(" \t");
        args = first == std::string::npos ? "{}" : args.substr(first);
        std::cout << answer_line(run_command(handler, app, command, args)) << std::endl;
    }
    return 0;
}

bool any_active(const std::vector<qv::jobs::JobSnapshot>& jobs) {
    for (const auto& j : jobs)
        if (j.state == "queued" || j.state == "running") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    qv::platform::restrict_library_search();
    auto app = std::make_shared<qv::commands::HeadlessApp>([](const qv::commands::HeadlessApp::Event& e) {
        std::fprintf(stderr, "event %s %s\n", e.event.c_str(), e.payload_json.c_str());
    });
    auto handler = qv::commands::make_invoke_dispatcher();
    if (argc >= 2 && std::string(argv[1]) == "--stdin") {
        if (argc != 2) return usage();
        const int code = serve_stdin(handler, app);
        std::cout.flush();
        qv::platform::end_process(code);
    }

    bool wait = false;
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--wait") {
        wait = true;
        ++i;
    }
    if (i >= argc || argc - i > 2) return usage();
    const std::string command = argv[i];
    const std::string args = i + 1 < argc ? argv[i + 1] : "{}";

    const auto settled = run_command(handler, app, command, args);
    std::cout << answer_line(settled) << std::endl;

    if (wait) {
        auto table = qv::jobs::job_table();
        auto jobs = table->list_jobs();
        while (any_active(jobs)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            jobs = table->list_jobs();
        }
        std::string out = "[";
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            if (k) out += ",";
            out += jobs[k].to_json();
        }
        out += "]";
        std::cout << out << std::endl;
    }
    // Detached job and pool threads may still be running or ending; they are stopped, not joined.
    std::cout.flush();
    qv::platform::end_process(settled.ok ? 0 : 1);
}
