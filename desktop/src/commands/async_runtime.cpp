/*
 * Runs command work on two sets of threads: io_context workers for short handlers and a pool of
 * detached threads for bodies that block. spawn_blocking queues a body in the pool, run_guarded
 * turns its result or exception into a JoinOutcome, and that is posted back to a worker for the
 * callback. Pool threads share State through a shared_ptr and touch its queue and counters only
 * under its mutex. Teardown stops and joins the workers first, then waits for the pool.
 */
#include "commands/async_runtime.hpp"

#include "platform/system/clock.hpp"
#include "platform/system/thread.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::commands {

namespace {

void name_this_thread(const char* name) { platform::set_current_thread_name(name); }

}  // namespace

// ---- blocking pool ----

struct BlockingPool::State {
    Options options;
    mutable std::mutex mutex;
    std::condition_variable work_cv;
    std::condition_variable exit_cv;
    std::deque<Task> queue;
    // Threads started and not yet finished; shutdown waits for this to reach zero, since detached
    // threads cannot be joined.
    std::size_t live = 0;
    std::size_t idle = 0;
    std::size_t peak = 0;
    bool stopping = false;
};

namespace {

void pool_thread(std::shared_ptr<BlockingPool::State> state) {
    name_this_thread("quarnvale-block");
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->queue.empty() && !state->stopping) {
            ++state->idle;
            // The idle timer runs on the program's clock, so that a test clock can end it.
            const platform::TimePoint deadline = platform::now() + state->options.idle_timeout;
            bool expired = false;
            // Each wake-up checks the queue before the clock, so a task arriving just as the timer
            // runs out is still taken. With a 10 s timeout and 4 s gone, a stray wake-up waits for
            // the remaining 6 s.
            while (state->queue.empty() && !state->stopping) {
                const platform::Duration left = deadline - platform::now();
                if (left <= platform::Duration::zero()) {
                    expired = true;
                    break;
                }
                state->work_cv.wait_for(lock, platform::to_real(left));
            }
            --state->idle;
            if (expired) break;
        }
        if (state->queue.empty()) break;  // stopping with nothing left
        BlockingPool::Task task = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        // Runs without the mutex, so other threads can queue and take work meanwhile. Nothing here
        // catches, so an exception leaving run would terminate the process.
        task.run();
        task = {};  // release captured state before taking the lock again
        lock.lock();
    }
    --state->live;
    state->exit_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(Options options) : state_(std::make_shared<State>()) { state_->options = options; }

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::spawn(Task task) {
    std::unique_lock lock(state_->mutex);
    if (state_->stopping) {
        lock.unlock();
        if (task.cancel) task.cancel();
        return;
    }
    // Queued before the counts are compared: with one idle thread and one task already waiting,
    // this one makes 1 < 2 and calls for another thread.
    state_->queue.push_back(std::move(task));
    // Each queued task needs an idle thread of its own; grow when there are fewer.
    if (state_->idle < state_->queue.size() && state_->live < std::max<std::size_t>(1, state_->options.max_threads)) {
        try {
            // The new thread blocks on the mutex held here, so it cannot lower live before the
            // next line has raised it.
            std::thread(pool_thread, state_).detach();
            ++state_->live;
            state_->peak = std::max(state_->peak, state_->live);
        } catch (const std::system_error&) {
            // No new thread: the task waits for a busy one to come free (or for shutdown).
            if (state_->live == 0) {
                // No thread exists to take the task just pushed, which is still last because the
                // mutex is held, so it is cancelled instead of waiting.
                Task lost = std::move(state_->queue.back());
                state_->queue.pop_back();
                lock.unlock();
                if (lost.cancel) lost.cancel();
                return;
            }
        }
    }
    state_->work_cv.notify_one();
}

// Must not be called from a pool thread, which would wait for its own exit. A repeated call, such
// as the destructor's after an explicit one, finds an empty queue and no live threads and returns
// at once.
void BlockingPool::shutdown() {
    std::deque<Task> cancelled;
    {
        std::unique_lock lock(state_->mutex);
        state_->stopping = true;
        // Taking the whole queue under the mutex settles each task: either a thread has already
        // popped it and runs it, or it is cancelled below.
        cancelled.swap(state_->queue);
        state_->work_cv.notify_all();
    }
    for (auto& task : cancelled)
        if (task.cancel) task.cancel();
    std::unique_lock lock(state_->mutex);
    state_->exit_cv.wait(lock, [&] { return state_->live == 0; });
}

void BlockingPool::recheck_idle_timers() {
    std::lock_guard lock(state_->mutex);
    state_->work_cv.notify_all();
}

bool BlockingPool::wait_live_at_most(std::size_t threads, std::chrono::milliseconds real_timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->exit_cv.wait_for(lock, real_timeout, [&] { return state_->live <= threads; });
}

std::size_t BlockingPool::live_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->live;
}

std::size_t BlockingPool::peak_threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->peak;
}

// ---- task failures ----

std::string TaskFailure::text() const {
    const std::string head = "task " + std::to_string(id);
    switch (kind) {
        case Kind::PanicWithMessage: return head + " panicked with message " + debug_quote(message);
        case Kind::Panic: return head + " panicked";
        case Kind::Cancelled: return head + " was cancelled";
    }
    return head + " panicked";
}

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

JoinOutcome run_guarded(std::uint64_t task_id, const std::function<Answer()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return TaskFailure{TaskFailure::Kind::PanicWithMessage, task_id, e.what()};
    } catch (const char* message) {
        return TaskFailure{TaskFailure::Kind::PanicWithMessage, task_id, message ? message : ""};
    } catch (const std::string& message) {
        return TaskFailure{TaskFailure::Kind::PanicWithMessage, task_id, message};
    } catch (...) {
        return TaskFailure{TaskFailure::Kind::Panic, task_id, {}};
    }
}

// ---- run time ----

struct AsyncRuntime::Impl {
    asio::io_context io;
    // Keeps io.run from returning while no handler is queued; without it idle workers would end.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    BlockingPool pool;
    std::vector<std::thread> workers;

    explicit Impl(const Options& options) : pool(options.pool) {
        const std::size_t n = std::max<std::size_t>(1, options.workers);
        for (std::size_t i = 0; i < n; ++i) {
            workers.emplace_back([this] {
                name_this_thread("quarnvale-rt");
                for (;;) {
                    try {
                        io.run();
                        return;
                    } catch (...) {
                        // A future's handler must never take a worker down; carry on serving.
                    }
                }
            });
        }
    }

    // Must run on neither a worker nor a pool thread, since it waits for both. Pool tasks hold a
    // raw pointer to this Impl, so the pool has to be finished before io is destroyed.
    ~Impl() {
        guard.reset();
        io.stop();
        for (auto& t : workers) t.join();
        // Bodies still running finish; their answers are posted to the stopped context and dropped
        // with it, which answers their responders with the dropped-answer error.
        pool.shutdown();
    }
};

AsyncRuntime::AsyncRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {}

AsyncRuntime::~AsyncRuntime() = default;

std::shared_ptr<AsyncRuntime> AsyncRuntime::shared() {
    static auto* runtime = [] {
        Options options;
        // hardware_concurrency may report 0, which gives 2 workers; 6 gives 6 and 16 gives 8.
        options.workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
        return new std::shared_ptr<AsyncRuntime>(std::make_shared<AsyncRuntime>(options));
    }();
    return *runtime;
}

void AsyncRuntime::spawn(std::function<void()> future) { asio::post(impl_->io, std::move(future)); }

void AsyncRuntime::spawn_blocking(std::function<Answer()> body, std::function<void(JoinOutcome)> on_join) {
    const std::uint64_t id = next_task_id();
    // The run and cancel closures share one callback, and the pool calls just one of the two, so
    // it is posted at most once.
    auto join = std::make_shared<std::function<void(JoinOutcome)>>(std::move(on_join));
    Impl* impl = impl_.get();
    BlockingPool::Task task;
    task.run = [impl, id, body = std::move(body), join] {
        JoinOutcome outcome = run_guarded(id, body);
        asio::post(impl->io, [join, outcome = std::move(outcome)]() mutable { (*join)(std::move(outcome)); });
    };
    task.cancel = [impl, id, join] {
        asio::post(impl->io, [join, id] { (*join)(TaskFailure{TaskFailure::Kind::Cancelled, id, {}}); });
    };
    impl_->pool.spawn(std::move(task));
}

BlockingPool& AsyncRuntime::pool() { return impl_->pool; }

}  // namespace qv::commands
