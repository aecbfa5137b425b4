#include "platform/ShutdownSignal.h"

#include <atomic>
#include <csignal>

namespace platform {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2};

// The descriptor for the handler; -1 while none is set. Lock-free, so the handler may read it.
std::atomic<int> signalWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// What came since the watcher last looked, set by the handler.
std::atomic<bool> quitCame{false};
std::atomic<bool> reloadCame{false};
std::atomic<int> ignoredCame{0};

extern "C" void onWatchedSignal(int signal) {
    if (signal == SIGHUP) {
        reloadCame = true;
    } else if (signal == SIGUSR1 || signal == SIGUSR2) {
        ignoredCame = signal;
    } else {
        quitCame = true;
    }
    WakeUp::signal(signalWakeFd.load());
}

void setHandler(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (int signal : kWatched) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void wakeOnShutdownSignals(const WakeUp& wakeUp) {
    std::signal(SIGPIPE, SIG_IGN);
    signalWakeFd = wakeUp.descriptor();
    setHandler(onWatchedSignal, SA_RESTART);
}

SignalsTaken takeSignals() {
    SignalsTaken taken;
    taken.quit = quitCame.exchange(false);
    taken.reload = reloadCame.exchange(false);
    taken.ignored = ignoredCame.exchange(0);
    return taken;
}

const char* ignoredSignalLine(int signal) { return signal == SIGUSR2 ? "Ignored SIGUSR2" : "Ignored SIGUSR1"; }

void restoreShutdownSignals() {
    setHandler(SIG_DFL, 0);
    signalWakeFd = -1;
}

}  // namespace platform
