// The shared async run time of the command futures: a few worker threads that decode and answer, and a
// blocking pool, grown on demand, on which the command bodies run.
#pragma once

#include "commands/answer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace qv::commands {

// Threads are started when every live thread is busy, up to `max_threads`; a thread idle for
// `idle_timeout` of the program's clock (platform/system/clock.hpp) ends. Bodies may block for
// minutes, so the cap is generous.
class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds idle_timeout{10'000};
    };
    struct Task {
        std::function<void()> run;
        std::function<void()> cancel;  // called instead of `run` when the pool shuts down first
    };

    explicit BlockingPool(Options options);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void spawn(Task task);
    // Cancels queued tasks and waits for running ones to finish.
    void shutdown();

    // Idle threads look at the clock again; for a test clock that was moved on.
    void recheck_idle_timers();
    // Waits, at most `real_timeout` of real time, until no more than `threads` threads are live.
    bool wait_live_at_most(std::size_t threads, std::chrono::milliseconds real_timeout) const;

    std::size_t live_threads() const;
    std::size_t peak_threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Why a blocking task ended without an outcome of its own.
struct TaskFailure {
    enum class Kind { PanicWithMessage, Panic, Cancelled };
    Kind kind = Kind::Panic;
    std::uint64_t id = 0;
    std::string message;

    // "task <id> panicked with message "<text>"", "task <id> panicked" or "task <id> was cancelled".
    std::string text() const;
};

using JoinOutcome = std::variant<Answer, TaskFailure>;

// Runs `body` and turns whatever escapes it into a task failure carrying `task_id`.
JoinOutcome run_guarded(std::uint64_t task_id, const std::function<Answer()>& body);

// Process-unique, positive ids of blocking tasks (also used for synchronous bodies that abort).
std::uint64_t next_task_id();

class AsyncRuntime {
public:
    struct Options {
        std::size_t workers = 4;
        BlockingPool::Options pool{};
    };

    explicit AsyncRuntime(Options options);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // The process-wide run time, created on first use and never destroyed (running bodies end with
    // the process).
    static std::shared_ptr<AsyncRuntime> shared();

    // Starts `future` on a worker thread without waiting for it.
    void spawn(std::function<void()> future);
    // Runs `body` on the blocking pool; `on_join` then runs on a worker thread with the outcome. No
    // thread waits in between.
    void spawn_blocking(std::function<Answer()> body, std::function<void(JoinOutcome)> on_join);

    BlockingPool& pool();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::commands
