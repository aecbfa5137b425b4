#pragma once

#include <functional>

#include "app/plumbing/WakeUpNotifier.h"

// Turns SIGINT and SIGTERM into a call on the UI thread. The handler only signals a wake-up; the UI
// thread sees it and calls onSignal there. At most one exists per process (a signal handler has no other
// way to find it); created and destroyed on the UI thread, which owns it. Destruction puts the default
// handlers back.
class ShutdownSignals {
public:
    explicit ShutdownSignals(std::function<void()> onSignal);
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

private:
    WakeUpNotifier notifier_;
};
