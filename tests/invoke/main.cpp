// quarnvale-invoke: runs one console command through the real dispatcher without a window.
//
//   quarnvale-invoke [--wait] <command> [<json-args>]
//
// Prints "ok <answer JSON>" (exit 0) or "err <error text>" (exit 1). With --wait it then waits until
// no job is queued or running and prints the job snapshots as one JSON array. Events the command
// emits go to standard error, one "event <name> <payload>" line each. The environment is read as
// the desktop reads it (QUARNVALE_*, APPDATA, PROGRAMDATA, PATH for wsl.exe).
#include "adapter/jobs/job_table.hpp"
#include "commands/dispatcher.hpp"
#include "commands/headless.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

int usage() {
    std::cerr << "usage: quarnvale-invoke [--wait] <command> [<json-args>]\n";
    return 2;
}

bool any_active(const std::vector<qv::jobs::JobSnapshot>& jobs) {
    for (const auto& j : jobs)
        if (j.state == "queued" || j.state == "running") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool wait = false;
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--wait") {
        wait = true;
        ++i;
    }
    if (i >= argc || argc - i > 2) return usage();
    const std::string command = argv[i];
    const std::string args = i + 1 < argc ? argv[i + 1] : "{}";

    auto app = std::make_shared<qv::commands::HeadlessApp>([](const qv::commands::HeadlessApp::Event& e) {
        std::fprintf(stderr, "event %s %s\n", e.event.c_str(), e.payload_json.c_str());
    });
    auto responder = std::make_shared<qv::commands::HeadlessResponder>();
    auto handler = qv::commands::make_invoke_dispatcher();
    handler(qv::commands::Invocation{command, args, responder, app});

    std::optional<qv::commands::Settlement> settled;
    while (!(settled = responder->wait_for(std::chrono::hours(1)))) {
    }
    std::cout << (settled->ok ? "ok " : "err ") << settled->text << std::endl;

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
    // Detached job and pool threads may still be unwinding; end without running static destructors.
    std::cout.flush();
    std::_Exit(settled->ok ? 0 : 1);
}
