#include "app/plumbing/ShutdownSignals.h"

#include "platform/Console.h"
#include "platform/ShutdownSignal.h"

ShutdownSignals::ShutdownSignals(std::function<void()> onQuit)
    : onQuit_(std::move(onQuit)), notifier_([this] { handle(); }) {
    platform::wakeOnShutdownSignals(notifier_.wakeUp());
}

ShutdownSignals::~ShutdownSignals() { platform::restoreShutdownSignals(); }

void ShutdownSignals::handle() {
    const platform::SignalsTaken taken = platform::takeSignals();
    if (taken.ignored != 0) platform::printInfoLine(platform::ignoredSignalLine(taken.ignored));
    if (taken.reload && onReload_) onReload_();
    if (taken.quit) onQuit_();
}
