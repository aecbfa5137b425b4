#pragma once

#include <QSocketNotifier>
#include <functional>

#include "platform/WakeUp.h"

// Runs onWake on the UI thread after its wake-up was signalled: the glue between platform::WakeUp and
// Qt's event loop, so that nothing is handed over through Qt's event queue. Wake-ups signalled before the
// UI thread gets round to it give one call. Created, used and destroyed on the UI thread by its owner
// (the dispatcher, the shutdown signals); wakeUp().signal() may come from any thread or signal handler.
class WakeUpNotifier {
public:
    explicit WakeUpNotifier(std::function<void()> onWake);
    WakeUpNotifier(const WakeUpNotifier&) = delete;
    WakeUpNotifier& operator=(const WakeUpNotifier&) = delete;

    const platform::WakeUp& wakeUp() const { return wakeUp_; }

private:
    platform::WakeUp wakeUp_;  // before the notifier: it must outlive the notifier's watch
    QSocketNotifier notifier_;
    std::function<void()> onWake_;
};
