#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Runs a callable on a worker thread of its own, once per period, the first run one period after start.
// The next deadline is counted from the end of a run. start and stop are called from one thread at a
// time (the UI thread, or whoever owns the timer); the callable runs on the worker.
class RepeatTimer {
public:
    RepeatTimer() = default;
    virtual ~RepeatTimer();
    RepeatTimer(const RepeatTimer&) = delete;
    RepeatTimer& operator=(const RepeatTimer&) = delete;

    // Ends any previous worker, then starts a new one. Throws std::system_error with
    // resource_deadlock_would_occur when called from the worker itself, and what std::thread throws when
    // no thread can be created (no worker runs then).
    void start(std::chrono::nanoseconds period, std::function<void()> callable);

    // Wakes the worker and waits for it to end. A run already under way finishes first; no run starts
    // once stop has begun.
    void stop();

    bool running() const { return running_; }

private:
    void loop(std::chrono::nanoseconds period, std::function<void()> callable);

    std::thread worker_;
    std::atomic<bool> running_{false};
    std::mutex wakeMutex_;  // Guards the sleep's wake-up only.
    std::condition_variable wakeUp_;
};
