#pragma once
// The relay's write gate (relay.cpp), apart so that its order can be tested.
//
//   WriteGate gate(executor);
//   if (!gate.try_acquire() && !co_await gate.acquire()) co_return;  // closed: write nothing
//   co_await write_one_frame(...);
//   gate.release();
#include <asio.hpp>

#include <cstdint>
#include <system_error>

namespace qv::remote {

// Frames written to one connection come from two directions (messages from the other side,
// Pongs from this side's reader); the gate lets one whole frame out at a time, and whoever waits
// for it is handed it at the next release, so that the holder cannot take it again first (a Pong
// owed before a Close goes out before it). Everything runs on one thread, so flags and turns
// are all it takes.
class WriteGate {
public:
    explicit WriteGate(const asio::any_io_executor& executor) : wake_(executor) {
        wake_.expires_at(asio::steady_timer::time_point::max());  // woken by cancel() alone
    }

    // Takes the gate at once when it is free and nobody waits, which is nearly always.
    bool try_acquire() {
        if (busy_ || closed_ || waiting_ > 0) return false;
        busy_ = true;
        return true;
    }
    // False once the gate is closed: nothing more may be written. Waiters are served in turn.
    asio::awaitable<bool> acquire() {
        if (try_acquire()) co_return true;
        const std::uint64_t ticket = next_ticket_++;
        ++waiting_;
        struct Leave {
            int& waiting;
            ~Leave() { --waiting; }
        } leave{waiting_};
        while (handed_to_ != ticket && !closed_) {
            std::error_code ignored;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (closed_) co_return false;
        handed_to_ = kNobody;  // busy_ stayed set: the gate passed straight from the last holder
        ++first_ticket_;
        co_return true;
    }
    void release() {
        ++passes_;
        if (waiting_ > 0 && !closed_) {
            handed_to_ = first_ticket_;
            wake_.cancel();
            return;
        }
        busy_ = false;
    }
    // Turns the waiters away, and everyone after them.
    void close() {
        closed_ = true;
        wake_.cancel();
    }

    // Whether a writer holds the gate now, and how many times a holder has let it go: together
    // they tell whether anything was written, or waits to be, since an earlier look.
    bool held() const { return busy_; }
    std::uint64_t passes() const { return passes_; }

private:
    static constexpr std::uint64_t kNobody = ~std::uint64_t{0};
    asio::steady_timer wake_;
    std::uint64_t next_ticket_ = 0;   // the next waiter's turn
    std::uint64_t first_ticket_ = 0;  // the turn of the waiter served next
    std::uint64_t handed_to_ = kNobody;
    std::uint64_t passes_ = 0;
    int waiting_ = 0;
    bool busy_ = false;
    bool closed_ = false;
};

}  // namespace qv::remote
