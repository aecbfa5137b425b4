/*
 * On each wake-up the triage gets the reload; a true answer runs onQuit_.
 */
#include "app/plumbing/ShutdownSignals.h"

ShutdownSignals::ShutdownSignals(std::function<void()> onQuit)
    : onQuit_(std::move(onQuit)), notifier_([this] { handle(); }), triage_(notifier_.wakeUp()) {}

void ShutdownSignals::handle() {
    if (triage_.answer(onReload_)) onQuit_();
}
