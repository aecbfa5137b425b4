#include "app/plumbing/ShutdownSignals.h"

#include "platform/ShutdownSignal.h"

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal) : notifier_(std::move(onSignal)) {
    platform::wakeOnShutdownSignals(notifier_.wakeUp());
}

ShutdownSignals::~ShutdownSignals() { platform::restoreShutdownSignals(); }
