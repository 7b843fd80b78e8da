#include "platform/system/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace qv::platform {
namespace {

thread_local std::string t_name;

// The most recent names, oldest first. Bounded, since a long-running process names a thread for every
// job; never destroyed, since detached threads may still start while the process exits.
constexpr std::size_t kKeptNames = 1024;
struct Registry {
    std::mutex mu;
    std::deque<std::string> names;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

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

std::string truncate_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) return std::string(name);
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
    t_name = std::string(name);
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        if (r.names.size() == kKeptNames) r.names.pop_front();
        r.names.push_back(t_name);
    }
    pthread_setname_np(pthread_self(), truncate_thread_name(name).c_str());
}

std::string current_thread_name() { return t_name; }

std::string os_thread_name() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

std::vector<std::string> started_thread_names() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return {r.names.begin(), r.names.end()};
}

bool spawn_detached(std::string name, std::function<void()> fn, ThreadOptions options) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (options.stack_size != 0 && pthread_attr_setstacksize(&attr, options.stack_size) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    auto* start = new Start{std::move(name), std::move(fn)};
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, trampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return false;
    }
    return true;
}

std::optional<std::string> run_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return std::string(std::strerror(rc));
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t tid{};
    if (rc == 0) rc = pthread_create(&tid, &attr, run_fn, &fn);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::string(std::strerror(rc));
    pthread_join(tid, nullptr);
    return std::nullopt;
}

std::thread spawn_joinable(std::string name, std::function<void()> fn) {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
        set_current_thread_name(name);
        fn();
    });
}

}  // namespace qv::platform
