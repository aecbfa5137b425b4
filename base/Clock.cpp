/*
 * Gives the real clocks through one shared SystemClock, and a ManualClock whose ticks sit in
 * atomics and move only through advance or stepWall.
 */
#include "base/Clock.h"

namespace base {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& Clock::system() {
    // Built on the first call, with thread-safe initialization, and the same object for every
    // caller.
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock()
    : wall_(std::chrono::system_clock::now().time_since_epoch().count()),
      steady_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
}

std::chrono::steady_clock::time_point ManualClock::steadyNow() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(steady_.load()));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    // The step is cast to each clock's own tick unit first; the cast truncates, so where a tick is
    // 1 µs, a 500 ns step adds nothing.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
}

void ManualClock::stepWall(std::chrono::nanoseconds by) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
}

}  // namespace base
