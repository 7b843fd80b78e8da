#pragma once
// The forwarder's own run time: two threads named "quarnvale-forwarder", made on first use and
// never shut down, each running an event loop of its own. Listeners and connections are placed
// on the two in turn, and a connection stays on its thread for its whole life: no hand-over
// between threads on every wait, and no lock around a connection's state.
//
//   auto runtime = qv::remote::forwarder_runtime();        // builds it on first use
//   if (!runtime) return qv::unexpected(runtime.error());
//   asio::io_context& loop = (*runtime)->next_context();   // where the next connection goes
#include <asio.hpp>

#include <array>
#include <atomic>
#include <memory>

#include "adapter/records/service_error.hpp"

namespace qv::remote {

class ForwarderRuntime {
public:
    static constexpr std::size_t kThreads = 2;

    // The two threads' loops in turn.
    asio::io_context& next_context();

private:
    friend ServiceResult<ForwarderRuntime*> forwarder_runtime();
    struct Loop {
        asio::io_context io{1};
        // Never reset: the loop runs until the process ends.
        asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    };
    std::array<Loop, kThreads> loops_;
    std::atomic<std::size_t> next_{0};
};

// The process's run time, built on first use; concurrent first users wait for the one build.
// A failed build (the system refused a thread) is an error with the system's text, and the next
// call tries again.
ServiceResult<ForwarderRuntime*> forwarder_runtime();

}  // namespace qv::remote
