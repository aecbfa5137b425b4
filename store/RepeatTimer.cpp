#include "store/RepeatTimer.h"

#include <limits>
#include <system_error>

namespace {

// The timer whose worker runs on this thread, so that start can refuse to join its own thread.
thread_local const RepeatTimer* timerOfThisThread = nullptr;

}  // namespace

RepeatTimer::~RepeatTimer() { stop(); }

void RepeatTimer::start(std::chrono::nanoseconds period, std::function<void()> callable) {
    if (timerOfThisThread == this) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    stop();
    running_ = true;
    try {
        worker_ = std::thread(&RepeatTimer::loop, this, period, std::move(callable));
    } catch (...) {
        running_ = false;
        throw;
    }
}

void RepeatTimer::stop() {
    {
        // Clearing the flag under the wake mutex means the worker either sees it before it sleeps or
        // is already waiting and gets the notification.
        std::lock_guard lock(wakeMutex_);
        running_ = false;
    }
    wakeUp_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void RepeatTimer::loop(std::chrono::nanoseconds period, std::function<void()> callable) {
    using Clock = std::chrono::steady_clock;
    timerOfThisThread = this;
    while (running_) {
        auto now = Clock::now();
        auto deadline = now;
        if (period.count() > 0) {
            auto room = Clock::time_point::max() - now;
            deadline = (period >= room) ? Clock::time_point::max() : now + period;
        }
        {
            std::unique_lock lock(wakeMutex_);
            wakeUp_.wait_until(lock, deadline, [this] { return !running_; });
        }
        if (running_) callable();
    }
}
