#pragma once
// Time for the forwarder's Asio timers: every expiry is measured on the process-wide clock
// (platform/system/clock.hpp) and every real wait is converted with its to_real(), so a test
// that installs its own clock drives the forwarder's time-outs without waiting for them.
//
//   ForwarderTimer t(executor);
//   t.expires_after(std::chrono::seconds(10));       // 10 s of the installed clock
//
//   // Inside a connection's coroutine: cancel the socket when 10 s have passed.
//   Deadline d(co_await asio::this_coro::executor, 10s, [&] { socket.cancel(); });
//   ... co_await socket.async_read_some(...) ...;    // fails with operation_aborted on expiry
//   if (d.expired()) ...
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/system/clock.hpp"

namespace qv::remote {

struct ForwarderClock {
    using duration = platform::Duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ForwarderClock, duration>;
    static constexpr bool is_steady = true;
    static time_point now() { return time_point(platform::now().time_since_epoch()); }
};

struct ForwarderWaitTraits {
    static ForwarderClock::duration to_wait_duration(const ForwarderClock::duration& d) {
        // The reactor looks again after at most a day; a longer wait would only risk overflow.
        constexpr ForwarderClock::duration kLongest = std::chrono::hours(24);
        if (d <= ForwarderClock::duration::zero()) return ForwarderClock::duration::zero();
        return platform::to_real(d < kLongest ? d : kLongest);
    }
    static ForwarderClock::duration to_wait_duration(const ForwarderClock::time_point& t) {
        return to_wait_duration(t - ForwarderClock::now());
    }
};

using ForwarderTimer = asio::basic_waitable_timer<ForwarderClock, ForwarderWaitTraits>;

// Calls `on_expiry` once when `limit` has passed, unless the Deadline is gone first. The
// timer's handler runs on `executor`: give the one of the operations that `on_expiry` cancels
// (their one-thread loop, or their strand), so that the two never run at once.
class Deadline {
public:
    template <class Executor>
    Deadline(const Executor& executor, platform::Duration limit, std::function<void()> on_expiry)
        : state_(std::make_shared<State>(executor)) {
        state_->on_expiry = std::move(on_expiry);
        state_->timer.expires_after(limit);
        state_->timer.async_wait([s = state_](const std::error_code& ec) {
            if (ec || !s->armed) return;
            s->expired = true;
            s->on_expiry();
        });
    }
    ~Deadline() {
        state_->armed = false;
        state_->timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool expired() const { return state_->expired; }

private:
    struct State {
        template <class Executor>
        explicit State(const Executor& ex) : timer(ex) {}
        ForwarderTimer timer;
        std::function<void()> on_expiry;
        bool armed = true;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qv::remote
