#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QSocketNotifier;

// Runs work on the UI thread for other threads and waits until it has run: what a window message sent
// with SendMessage was. Created on the UI thread, which it remembers, by the application object, and
// kept for the whole run. call may come from any thread; shutDown comes from the UI thread as the
// program ends.
//
// The UI thread picks calls up whenever it processes events, also inside the nested loop of a modal
// dialog or message box. Calls wait in a queue of our own and an eventfd wakes the UI thread, so
// nothing is handed over through Qt's event queue and every handover goes through mutex_.
//
// Must outlive every thread that may call it.
class UiDispatcher {
public:
    UiDispatcher();
    ~UiDispatcher();
    UiDispatcher(const UiDispatcher&) = delete;
    UiDispatcher& operator=(const UiDispatcher&) = delete;

    // Runs work on the UI thread and returns true once it has run; on the UI thread itself it is a direct
    // call. Returns false without running work once shutDown was called: callers already waiting are
    // released at once, and their work does not run when its turn would have come.
    bool call(std::function<void()> work);

    // From now on no work runs. A call whose work is running at that moment (it can only be on the UI
    // thread's stack) still finishes and reports true. UI thread only.
    void shutDown();
    bool isShutDown() const;

private:
    struct Call;

    void runPending();
    void finish(Call& done);
    void wakeUiThread();

    const std::thread::id uiThread_;
    int wakeFd_ = -1;
    std::unique_ptr<QSocketNotifier> wakeNotifier_;

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Call>> queue_;  // Guarded by mutex_.
    bool shutDown_ = false;                    // Guarded by mutex_.
};
