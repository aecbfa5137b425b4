#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "TestSupport.h"
#include "store/RepeatTimer.h"

namespace {

// The timer waits on a condition variable, which only the real steady clock can time out: these tests
// keep it and wait for counts to be reached instead of turning a clock.
using Clock = std::chrono::steady_clock;

using testsupport::eventually;

TEST(RepeatTimerTest, FirstRunComesOnePeriodAfterStart) {
    constexpr auto kPeriod = std::chrono::milliseconds(300);
    RepeatTimer timer;
    std::atomic<int> runs{0};
    std::atomic<Clock::time_point> firstRun{};
    const auto started = Clock::now();
    timer.start(kPeriod, [&] {
        if (++runs == 1) firstRun = Clock::now();
    });
    EXPECT_TRUE(eventually([&] { return runs >= 2; }));
    EXPECT_GE(firstRun.load() - started, kPeriod);
    timer.stop();
    const int after = runs;
    // No run once stop returned: another timer of the same period runs several times meanwhile, where a
    // worker left running would have run again.
    RepeatTimer other;
    std::atomic<int> otherRuns{0};
    other.start(kPeriod, [&] { ++otherRuns; });
    EXPECT_TRUE(eventually([&] { return otherRuns >= 3; }));
    other.stop();
    EXPECT_EQ(runs, after);
}

TEST(RepeatTimerTest, StopWakesASleepingWorker) {
    RepeatTimer timer;
    std::atomic<int> runs{0};
    timer.start(std::chrono::hours(1), [&] { ++runs; });
    auto begin = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(1));  // not the hour
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(timer.running());
}

TEST(RepeatTimerTest, StartFromTheWorkerIsRefused) {
    RepeatTimer timer;
    std::atomic<bool> refused{false};
    std::atomic<bool> tried{false};
    timer.start(std::chrono::milliseconds(10), [&] {
        if (tried.exchange(true)) return;
        try {
            timer.start(std::chrono::milliseconds(10), [] {});
        } catch (const std::system_error& error) {
            refused = error.code() == std::errc::resource_deadlock_would_occur;
        }
    });
    EXPECT_TRUE(eventually([&] { return tried.load(); }));
    timer.stop();
    EXPECT_TRUE(refused);
}

}  // namespace
