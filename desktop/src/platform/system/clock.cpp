/*
 * Supplies time and pauses through one replaceable clock. The free functions fetch the installed
 * clock from a locked slot and call it, so swapping the clock changes every later call in the
 * process. Calendar seconds come from that same clock, and utc_text turns them into a date with
 * integer arithmetic alone, without the system's time zone.
 */
#include "platform/system/clock.hpp"

#include <cstdio>
#include <thread>

namespace qv::platform {

// ScaledClock relies on this default. At factor 0.5, 10 real seconds after its start now() is 10 s
// ahead, so the calendar time is moved on by 10 s too.
WallTimePoint Clock::wall_now() {
    const auto skew = now() - std::chrono::steady_clock::now();
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(skew);
}

TimePoint RealClock::now() { return std::chrono::steady_clock::now(); }
WallTimePoint RealClock::wall_now() { return std::chrono::system_clock::now(); }
void RealClock::sleep_for(Duration d) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

// A zero, negative or NaN factor falls back to 1.0, which keeps the division in now() valid.
ScaledClock::ScaledClock(double factor) : factor_(factor > 0 ? factor : 1.0), origin_(std::chrono::steady_clock::now()) {}

TimePoint ScaledClock::now() {
    auto real = std::chrono::steady_clock::now() - origin_;
    return origin_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(
                         static_cast<double>(real.count()) / factor_));
}

void ScaledClock::sleep_for(Duration d) {
    auto r = to_real(d);
    if (r > Duration::zero()) std::this_thread::sleep_for(r);
}

// The inverse of now(): at factor 0.5 a 10 s wait blocks for 5 s. The cast truncates, so a tiny
// wait can become zero, and sleep_for then skips it.
Duration ScaledClock::to_real(Duration d) {
    return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * factor_));
}

TimePoint VirtualClock::now() {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() + offset_;
}

WallTimePoint VirtualClock::wall_now() {
    std::lock_guard lock(mu_);
    return wall_origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

void VirtualClock::sleep_for(Duration d) {
    {
        std::lock_guard lock(mu_);
        // Zero and negative pauses are recorded as well, but only positive ones move the clock.
        sleeps_.push_back(d);
        if (d > Duration::zero()) offset_ += d;
    }
    // Yields after the lock is released, so a loop that polls with skipped pauses still lets other
    // threads run.
    std::this_thread::yield();
}

void VirtualClock::advance(Duration d) {
    std::lock_guard lock(mu_);
    // Not recorded as a sleep, so total_slept() leaves it out.
    offset_ += d;
}

std::vector<Duration> VirtualClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

Duration VirtualClock::total_slept() const {
    std::lock_guard lock(mu_);
    Duration sum{0};
    for (auto d : sleeps_) sum += d;
    return sum;
}

namespace {
// Never destroyed: detached threads (the keepalive, job threads) may still pause while the process exits.
struct Slot {
    std::mutex mu;
    std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
};
Slot& slot() {
    static Slot* s = new Slot;
    return *s;
}
}  // namespace

std::shared_ptr<Clock> current_clock() {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    // Returns a shared copy, so the lock is not held during a long sleep and a clock replaced
    // meanwhile lives until its callers finish.
    return s.clock;
}

std::shared_ptr<Clock> install_clock(std::shared_ptr<Clock> c) {
    if (!c) c = std::make_shared<RealClock>();
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    auto previous = std::move(s.clock);
    s.clock = std::move(c);
    return previous;
}

TimePoint now() { return current_clock()->now(); }
void sleep_for(Duration d) { current_clock()->sleep_for(d); }
Duration to_real(Duration d) { return current_clock()->to_real(d); }
WallTimePoint wall_now() { return current_clock()->wall_now(); }

std::uint64_t unix_seconds() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
    // Without the clamp, a time before 1970 would wrap to a huge unsigned number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts in years that begin in March, which puts the leap day last. Day 0 becomes 719468: era
    // 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1 of month 1.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so 1969 becomes 1970 for day 0.
    if (m <= 2) ++y;
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string utc_text(std::uint64_t secs) {
    // For example, 90061 splits into day 1 and 3661 s, which gives 1970-01-02T01:01:01Z.
    const auto days = static_cast<std::int64_t>(secs / 86400);
    const std::uint64_t rem = secs % 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
                  static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                  static_cast<unsigned>(rem % 60));
    return buf;
}

}  // namespace qv::platform
