/*
 * Creates threads through pthreads directly, which lets the caller choose the stack size, and
 * gives them their names in the OS. A detached thread outlives the call that made it, so its name
 * and function travel in a heap-allocated Start; run_with_stack joins its thread and can lend it a
 * local. Refusals come back as the system's error text.
 */
#include <pthread.h>

#include <cstring>
#include <memory>
#include <system_error>

#include "platform/system/thread.hpp"
#include "platform/system/thread_os.hpp"

namespace qv::platform {
namespace {

struct Start {
    std::string name;
    std::function<void()> fn;
};

void* run_fn(void* raw) {
    (*static_cast<std::function<void()>*>(raw))();
    return nullptr;
}

void* trampoline(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    set_current_thread_name(start->name);
    start->fn();
    return nullptr;
}

}  // namespace

void detail::set_os_thread_name(std::string_view name) {
    // Linux refuses a name longer than 15 bytes outright, so it is cut first.
    pthread_setname_np(pthread_self(), truncate_thread_name(name).c_str());
}

std::string os_thread_name() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

std::optional<std::string> start_detached(std::string name, std::function<void()> fn, ThreadOptions options) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return std::system_category().message(rc);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (options.stack_size != 0) rc = pthread_attr_setstacksize(&attr, options.stack_size);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return std::system_category().message(rc);
    }
    // The new thread owns this once pthread_create succeeds, and trampoline frees it; when
    // creation fails no thread will, so it is deleted here.
    auto* start = new Start{std::move(name), std::move(fn)};
    pthread_t tid;
    rc = pthread_create(&tid, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return std::system_category().message(rc);
    }
    return std::nullopt;
}

std::optional<std::string> run_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return std::string(std::strerror(rc));
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t tid{};
    // `fn` is passed by address, which holds only because the join below keeps this frame alive
    // until the thread ends.
    if (rc == 0) rc = pthread_create(&tid, &attr, run_fn, &fn);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::string(std::strerror(rc));
    pthread_join(tid, nullptr);
    return std::nullopt;
}

}  // namespace qv::platform
