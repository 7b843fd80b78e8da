/*
 * Uses a ContextJob on run_entry's stack as the hand-over between two threads: build_context fills
 * its result on the context thread, and run_entry reads it only after run_on_thread has returned.
 * Exceptions are caught on the context thread and carried over as text, because one leaving a
 * thread's function would terminate the process. The build function is moved out of the Entry, so
 * an Entry serves a single run.
 */
#include "app/entry.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <variant>

#include "platform/system/host.hpp"

namespace qv::app {

namespace {

struct ContextJob {
    std::function<webview::AppContext()> build;
    std::variant<std::monostate, webview::AppContext, std::string> result;
};

void build_context(ContextJob& job) {
    // Linux caps thread names at 15 characters.
    platform::set_current_thread_name("quarnvale-ctx");
    try {
        job.result = job.build();
    } catch (const std::exception& e) {
        job.result = std::string(e.what());
    } catch (...) {
        job.result = std::string("unknown failure");
    }
}

}  // namespace

void startup_failure(const std::string& line) {
    // One line, flushed before the process ends without running destructors.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    platform::end_process(kStartupFailureExit);
}

int run_entry(Entry& entry) {
    ContextJob job{std::move(entry.build), {}};

    if (auto failed = entry.run_on_thread(entry.stack_size, [&job] { build_context(job); }))
        startup_failure("unable to create thread with 8MiB stack: " + *failed);

    if (auto* failure = std::get_if<std::string>(&job.result)) {
        startup_failure("the generated application context failed during its creation: " + *failure);
    }
    // Still monostate if the job never ran, for example when a replaced run_on_thread reports no
    // error without calling it.
    if (!std::holds_alternative<webview::AppContext>(job.result)) {
        startup_failure("the generated application context failed during its creation: no context was made");
    }
    auto error = entry.run(std::move(std::get<webview::AppContext>(job.result)));
    if (error) startup_failure("run Quarnvale Desktop: " + error->description);
    return 0;
}

}  // namespace qv::app
