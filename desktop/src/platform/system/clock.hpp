#pragma once
// The one process-wide source of time for every wait and time-out in the program.
//
// Code that pauses calls qv::platform::sleep_for(); code that enforces a deadline reads
// qv::platform::now() and, when it blocks in the OS (poll, socket time-outs), converts its
// nominal wait with qv::platform::to_real(). Tests swap the clock with ScopedClock:
//
//   auto vc = std::make_shared<qv::platform::VirtualClock>();
//   qv::platform::ScopedClock use(vc);      // every sleep now returns at once and is recorded
//   ...; EXPECT_EQ(vc->sleeps(), (std::vector<Duration>{30s}));
//
//   qv::platform::ScopedClock fast(std::make_shared<qv::platform::ScaledClock>(0.01));
//   // a 120 s deadline now passes after 1.2 s of real time, a 30 s pause takes 0.3 s
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::platform {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTimePoint = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep_for(Duration d) = 0;
    // How long a blocking OS wait that stands for `d` of this clock's time may really block.
    virtual Duration to_real(Duration d) = 0;
    // The calendar time: by default the system's, moved on by as much as now() is ahead of the
    // steady clock, so that a clock that skips pauses moves it too.
    virtual WallTimePoint wall_now();
};

class RealClock final : public Clock {
public:
    TimePoint now() override;
    void sleep_for(Duration d) override;
    Duration to_real(Duration d) override { return d; }
    WallTimePoint wall_now() override;
};

// Time runs `1/factor` times faster than real time: factor 0.01 turns 30 s into 0.3 s.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double factor);
    TimePoint now() override;
    void sleep_for(Duration d) override;
    Duration to_real(Duration d) override;

private:
    double factor_;
    TimePoint origin_;
};

// Real time plus every pause skipped so far: sleep_for() returns at once, advances the
// clock by the pause and records it. Blocking I/O waits stay real. The calendar time stands
// still but for skipped pauses and advance(), so that whole seconds counted from it are exact.
class VirtualClock final : public Clock {
public:
    TimePoint now() override;
    void sleep_for(Duration d) override;
    Duration to_real(Duration d) override { return d; }
    WallTimePoint wall_now() override;

    void advance(Duration d);
    std::vector<Duration> sleeps() const;
    Duration total_slept() const;

private:
    mutable std::mutex mu_;
    Duration offset_{0};
    std::vector<Duration> sleeps_;
    const WallTimePoint wall_origin_ = std::chrono::system_clock::now();
};

std::shared_ptr<Clock> current_clock();
// Installs `c` (nullptr restores the real clock) and returns the clock it replaced.
std::shared_ptr<Clock> install_clock(std::shared_ptr<Clock> c);

class ScopedClock {
public:
    explicit ScopedClock(std::shared_ptr<Clock> c) : previous_(install_clock(std::move(c))) {}
    ~ScopedClock() { install_clock(std::move(previous_)); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    std::shared_ptr<Clock> previous_;
};

TimePoint now();
void sleep_for(Duration d);
Duration to_real(Duration d);
WallTimePoint wall_now();
// wall_now() in whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t unix_seconds();

// Calendar time, for the few texts that carry it (a job's start, a pairing's time). Never used for
// waits or time-outs.
// Whole seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
// "YYYY-MM-DDTHH:MM:SSZ" in UTC, the year with at least four digits.
std::string utc_text(std::uint64_t unix_seconds);

}  // namespace qv::platform
