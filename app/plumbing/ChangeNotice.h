#pragma once

#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

class UiDispatcher;

// A view's "something changed" mark, so that a view only says what it does on a change. Other threads
// mark a change and go on at once; the UI thread then runs the view's action once for every change marked
// since its last run: at once when it has not run for its interval, otherwise when that interval is up.
// The interval is kMinInterval, or kBusyShare times the last run's length when that is longer. So the
// first change shows within kMinInterval (plus the UI thread's own delay) for a quick action, the action
// runs at most ten times a second however many changes come, and a slow one (a large listing) takes at
// most a tenth of the UI thread.
//
// Owned by its view; created, run and destroyed on the UI thread. notify may come from any thread while
// the notice lives. Once the dispatcher is shut down, notify runs nothing, from any thread.
class ChangeNotice {
public:
    static constexpr std::chrono::milliseconds kMinInterval{100};
    // The interval after a run is at least this many times the run's own length.
    static constexpr int kBusyShare = 10;

    // dispatcher must outlive the notice; action runs on the UI thread.
    ChangeNotice(UiDispatcher& dispatcher, std::function<void()> action);
    ~ChangeNotice();
    ChangeNotice(const ChangeNotice&) = delete;
    ChangeNotice& operator=(const ChangeNotice&) = delete;

    // On the UI thread: runs the action now (it takes in every change marked so far). On any other
    // thread: marks the change and returns at once, never waiting for the UI thread. Nothing runs once
    // the dispatcher is shut down.
    void notify();

private:
    // What a queued wake-up needs; the notice may be gone by the time it runs.
    struct Shared {
        std::atomic<bool> marked{false};  // a change waits for the action
        ChangeNotice* owner = nullptr;    // UI thread only; none once the notice is destroyed
    };

    void onMarked();
    void run();

    const std::thread::id uiThread_;  // the creating thread; other threads only read it
    UiDispatcher& dispatcher_;
    std::function<void()> action_;
    std::shared_ptr<Shared> shared_;
    QTimer delay_;  // the rest of kMinInterval after the last run
    std::chrono::steady_clock::time_point lastRun_;
    std::chrono::steady_clock::duration interval_ = kMinInterval;  // until the next run may come
};
