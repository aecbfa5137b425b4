#pragma once

#include <functional>

#include "platform/WakeUp.h"

// The program's signals, caught for as long as the triage lives and answered the one way both programs
// share: SIGINT, SIGTERM and SIGQUIT ask it to quit, SIGHUP to reload, SIGUSR1 and SIGUSR2 are one line on
// standard error; SIGPIPE is ignored. A signal handler only signals the wake-up; whoever watches it calls
// answer. At most one per process; made, used and destroyed on the watching thread, and the wake-up must
// outlive it. Destruction puts the default handlers back.
class SignalTriage {
public:
    explicit SignalTriage(const platform::WakeUp& wakeUp);
    ~SignalTriage();
    SignalTriage(const SignalTriage&) = delete;
    SignalTriage& operator=(const SignalTriage&) = delete;

    // Answers every signal that came since the last call: the line for an ignored one, reload (when set)
    // for SIGHUP. True when one asked the program to quit.
    bool answer(const std::function<void()>& reload);
};
