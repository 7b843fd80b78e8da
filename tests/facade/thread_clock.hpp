#pragma once
// A test clock that skips every pause (advancing its time by the pause) and tells one chosen
// thread's pauses apart from the others', so that a test can act at that thread's n-th pause
// (bring a service up, say) while job threads sleep on the same clock. Its calendar time starts
// at 2026-01-01T00:00:00Z and moves only by skipped pauses and advance(), never by itself.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system/clock.hpp"

namespace qv::test {

class ThreadClock final : public platform::Clock {
public:
    using Hook = std::function<void(std::size_t n, platform::Duration d)>;

    explicit ThreadClock(std::thread::id owner = std::this_thread::get_id()) : owner_(owner) {}

    platform::TimePoint now() override {
        std::lock_guard lock(mu_);
        return std::chrono::steady_clock::now() + offset_;
    }
    platform::Duration to_real(platform::Duration d) override { return d; }
    platform::WallTimePoint wall_now() override {
        std::lock_guard lock(mu_);
        return wall_origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
    }
    void sleep_for(platform::Duration d) override {
        Hook owner_hook, other_hook;
        std::size_t n = 0;
        {
            std::lock_guard lock(mu_);
            offset_ += d;
            if (std::this_thread::get_id() == owner_) {
                owner_sleeps_.push_back(d);
                n = owner_sleeps_.size();
                owner_hook = owner_hook_;
            } else {
                other_sleeps_.push_back(d);
                n = other_sleeps_.size();
                other_hook = other_hook_;
            }
        }
        if (owner_hook) owner_hook(n, d);
        if (other_hook) other_hook(n, d);
    }

    // Called after each of the owner's pauses with its number (from 1).
    void on_owner_sleep(Hook h) {
        std::lock_guard lock(mu_);
        owner_hook_ = std::move(h);
    }
    // Called after each pause of any other thread.
    void on_other_sleep(Hook h) {
        std::lock_guard lock(mu_);
        other_hook_ = std::move(h);
    }
    std::vector<platform::Duration> owner_sleeps() const {
        std::lock_guard lock(mu_);
        return owner_sleeps_;
    }
    void advance(platform::Duration d) {
        std::lock_guard lock(mu_);
        offset_ += d;
    }

private:
    mutable std::mutex mu_;
    std::thread::id owner_;
    platform::Duration offset_{0};
    const platform::WallTimePoint wall_origin_{std::chrono::seconds(1767225600)};
    std::vector<platform::Duration> owner_sleeps_, other_sleeps_;
    Hook owner_hook_, other_hook_;
};

}  // namespace qv::test
