#pragma once

#include <functional>

#include "app/plumbing/WakeUpNotifier.h"
#include "service/SignalTriage.h"

// Turns the program's signals into calls on the UI thread: SIGINT, SIGTERM and SIGQUIT into onQuit, SIGHUP
// into the reload set by whenReloaded, SIGUSR1 and SIGUSR2 into one line on standard error; SIGPIPE is
// ignored. The handler only signals a wake-up; the UI thread sees it and calls them there. At most one
// exists per process (a signal handler has no other way to find it); created and destroyed on the UI
// thread, which owns it. Destruction puts the default handlers back. The triage is the one both programs
// share (SignalTriage); this only carries it onto Qt's event loop.
class ShutdownSignals {
public:
    explicit ShutdownSignals(std::function<void()> onQuit);
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // What SIGHUP runs from now on; an empty function makes it do nothing.
    void whenReloaded(std::function<void()> onReload) { onReload_ = std::move(onReload); }

private:
    void handle();

    std::function<void()> onQuit_;
    std::function<void()> onReload_;
    WakeUpNotifier notifier_;
    SignalTriage triage_;  // after the notifier: its wake-up must outlive the handlers
};
