#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class WakeUpNotifier;

// Runs work on the UI thread for other threads: call waits until it has run (what a window message sent
// with SendMessage was, kept for message boxes), post only queues it. Created on the UI thread, which it
// remembers, by the application object, and kept for the whole run. call and post may come from any
// thread; shutDown comes from the UI thread as the program ends.
//
// The UI thread picks work up whenever it processes events, also inside the nested loop of a modal
// dialog or message box. Each pickup runs only the work queued before it began, so a steady stream of
// work never keeps the UI thread from its event loop. Work waits in a queue of our own and a wake-up
// descriptor rouses the UI thread, so nothing is handed over through Qt's event queue and every handover
// goes through mutex_.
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

    // Queues work for the UI thread and returns at once, also on the UI thread (the work then runs at the
    // next pickup). False, with work dropped, once shutDown was called; queued work that has not run
    // by then never runs.
    bool post(std::function<void()> work);

    // From now on no work runs. A call whose work is running at that moment (it can only be on the UI
    // thread's stack) still finishes and reports true. UI thread only.
    void shutDown();
    bool isShutDown() const;

private:
    struct Call;

    bool enqueue(const std::shared_ptr<Call>& pending);
    void runPending();
    void finish(Call& done);

    const std::thread::id uiThread_;
    std::unique_ptr<WakeUpNotifier> wakeUp_;

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Call>> queue_;  // Guarded by mutex_.
    std::uint64_t nextNumber_ = 0;             // Guarded by mutex_: the number the next queued work gets.
    bool shutDown_ = false;                    // Guarded by mutex_.
};
