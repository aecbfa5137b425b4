#pragma once

#include "platform/WakeUp.h"

namespace platform {

// What the program's signals ask of it, as the watcher of the wake-up sees them.
struct SignalsTaken {
    bool quit = false;    // SIGINT, SIGTERM or SIGQUIT: end through the clean exit path
    bool reload = false;  // SIGHUP: read the options, the seat file and the token file again
    int ignored = 0;      // SIGUSR1 or SIGUSR2 came (the last of them); 0 when none did
};

// SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1 and SIGUSR2 signal wakeUp instead of ending the process; the
// watcher of wakeUp then asks takeSignals what came and acts its own way. SIGPIPE is ignored, so that a
// closed standard output costs a line and never the process. One wake-up at a time per process (a handler
// has no other way to find it); the caller keeps wakeUp alive until restoreShutdownSignals.
void wakeOnShutdownSignals(const WakeUp& wakeUp);
// Every signal that came since the last call, merged. Watcher only.
SignalsTaken takeSignals();
// The line that tells an ignored signal came: "Ignored SIGUSR1".
const char* ignoredSignalLine(int signal);
// Puts the default handlers back (SIGPIPE stays ignored) and forgets the wake-up.
void restoreShutdownSignals();

}  // namespace platform
