#pragma once

#include <atomic>
#include <chrono>

namespace base {

// The two clocks code reads: the wall clock (what records and log lines say) and a clock that never jumps
// (how long something has been silent or waited). Given to the code that reads them, so that tests turn a
// clock instead of sleeping. Every member may be called from any thread.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;

    // The process's real clocks; lives for the whole program.
    static const Clock& system();
};

// A clock that stands still until a test moves it; both clocks move together. Starts at the real time.
class ManualClock final : public Clock {
public:
    ManualClock();
    std::chrono::system_clock::time_point wallNow() const override;
    std::chrono::steady_clock::time_point steadyNow() const override;

    void advance(std::chrono::nanoseconds by);
    // Steps only the wall clock, as an administrator or NTP does; the steady clock stays.
    void stepWall(std::chrono::nanoseconds by);

private:
    std::atomic<std::chrono::system_clock::rep> wall_;
    std::atomic<std::chrono::steady_clock::rep> steady_;
};

}  // namespace base
