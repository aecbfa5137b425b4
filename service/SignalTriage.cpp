/*
 * Hooks the shutdown signals to the wake-up on construction and restores the default handlers on
 * destruction; answer drains the signals taken since the last call.
 */
#include "service/SignalTriage.h"

#include "platform/Console.h"
#include "platform/ShutdownSignal.h"

SignalTriage::SignalTriage(const platform::WakeUp& wakeUp) { platform::wakeOnShutdownSignals(wakeUp); }

SignalTriage::~SignalTriage() { platform::restoreShutdownSignals(); }

bool SignalTriage::answer(const std::function<void()>& reload) {
    const platform::SignalsTaken taken = platform::takeSignals();
    if (taken.ignored != 0) platform::printInfoLine(platform::ignoredSignalLine(taken.ignored));
    if (taken.reload && reload) reload();
    // Quitting is returned, not acted on, so the watching loop decides when to stop.
    return taken.quit;
}
