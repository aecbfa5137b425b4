/*
 * Checks platform::KeptThreads from outside. run must start every task even when more tasks are
 * waiting at once than the count given to the constructor. After such a burst, only that many
 * threads stay idle, and a later task runs on a thread that stayed. The eventually helper polls
 * each condition instead of sleeping for a fixed time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/Thread.h"

namespace {

using namespace std::chrono_literals;

using testsupport::eventually;

TEST(KeptThreadsTest, RunsEveryTaskOnceAlsoBeyondTheKeptThreads) {
    std::atomic<int> ran{0};
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    {
        platform::KeptThreads threads(2);
        // More tasks than kept threads, all running at once: each needs a thread of its own.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(threads.run([&] {
                std::unique_lock held(lock);
                // Each task blocks here until release is set under the lock. That makes twenty
                // tasks pile up beyond the two kept threads before any of them finishes. The
                // predicate also covers spurious wakeups.
                released.wait(held, [&] { return release; });
                ++ran;
            }));
        }
        {
            std::lock_guard held(lock);
            release = true;
        }
        released.notify_all();
        ASSERT_TRUE(eventually([&] { return ran == 20; }));
        // Two stay for the next tasks; the others left.
        ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 2; }));
        std::atomic<int> later{0};
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(threads.run([&] { ++later; }));
        ASSERT_TRUE(eventually([&] { return later == 5; }));
    }  // the destructor waits for the kept threads to leave
    EXPECT_EQ(ran, 20);
}

TEST(KeptThreadsTest, AKeptThreadTakesTheNextTask) {
    platform::KeptThreads threads(1);
    std::mutex lock;
    std::vector<std::thread::id> ranOn;
    const auto record = [&] {
        std::lock_guard held(lock);
        ranOn.push_back(std::this_thread::get_id());
    };
    ASSERT_TRUE(threads.run(record));
    ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 1; }));
    ASSERT_TRUE(threads.run(record));
    ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 1; }));
    std::lock_guard held(lock);
    ASSERT_EQ(ranOn.size(), 2u);
    // Equal ids show that the second task ran on the thread left idle by the first.
    EXPECT_EQ(ranOn[0], ranOn[1]);
}

}  // namespace
