#include "platform/system/thread.hpp"

#include <deque>
#include <mutex>

#include "platform/system/thread_os.hpp"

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

}  // namespace

bool spawn_detached(std::string name, std::function<void()> fn, ThreadOptions options) {
    return !start_detached(std::move(name), std::move(fn), options);
}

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
    detail::set_os_thread_name(name);
}

std::string current_thread_name() { return t_name; }

std::vector<std::string> started_thread_names() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return {r.names.begin(), r.names.end()};
}

std::thread spawn_joinable(std::string name, std::function<void()> fn) {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
        set_current_thread_name(name);
        fn();
    });
}

}  // namespace qv::platform
