#include "adapter/remote/forwarder_runtime.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "platform/system/thread.hpp"

namespace qv::remote {

inline constexpr const char* kForwarderThreadName = "quarnvale-forwarder";

asio::io_context& ForwarderRuntime::next_context() {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % kThreads].io;
}

ServiceResult<ForwarderRuntime*> forwarder_runtime() {
    // Never destroyed: its threads run until the process ends.
    static std::mutex* build = new std::mutex;
    static ForwarderRuntime* built = nullptr;
    std::lock_guard lock(*build);
    if (built) return built;
    auto runtime = std::make_unique<ForwarderRuntime>();
    std::size_t started = 0;
    for (auto& loop : runtime->loops_) {
        asio::io_context* io = &loop.io;
        auto refused = platform::start_detached(kForwarderThreadName, [io] {
            // A failing handler must not take the loop down with it.
            while (true) {
                try {
                    io->run();
                    return;
                } catch (...) {
                }
            }
        });
        if (refused) {
            // A thread that did start leaves its loop and ends, but may still be in it now: then
            // the half-built run time is abandoned rather than freed under it.
            for (auto& started_loop : runtime->loops_) started_loop.io.stop();
            if (started > 0) (void)runtime.release();
            return unexpected(
                ServiceError::service_unavailable("the loopback forwarder run time cannot be built: " + *refused));
        }
        ++started;
    }
    built = runtime.release();
    return built;
}

}  // namespace qv::remote
