#pragma once

#include "platform/WakeUp.h"

namespace platform {

// SIGINT and SIGTERM signal wakeUp instead of ending the process; the watcher of wakeUp then ends the
// program its own way. One wake-up at a time per process (a handler has no other way to find it); the
// caller keeps wakeUp alive until restoreShutdownSignals.
void wakeOnShutdownSignals(const WakeUp& wakeUp);
// Puts the default handlers back and forgets the wake-up.
void restoreShutdownSignals();

}  // namespace platform
