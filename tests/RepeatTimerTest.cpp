#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "store/RepeatTimer.h"

namespace {

TEST(RepeatTimerTest, FirstRunComesOnePeriodAfterStart) {
    RepeatTimer timer;
    std::atomic<int> runs{0};
    timer.start(std::chrono::milliseconds(300), [&] { ++runs; });
    EXPECT_EQ(runs, 0);
    for (int i = 0; i < 100 && runs < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(runs, 2);
    timer.stop();
    int after = runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(runs, after);  // no run once stop returned
}

TEST(RepeatTimerTest, StopWakesASleepingWorker) {
    RepeatTimer timer;
    std::atomic<int> runs{0};
    timer.start(std::chrono::hours(1), [&] { ++runs; });
    auto begin = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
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
    for (int i = 0; i < 200 && !tried; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    timer.stop();
    EXPECT_TRUE(refused);
}

}  // namespace
