#include "platform/ShutdownSignal.h"

#include <atomic>
#include <csignal>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The descriptor for the handler; -1 while none is set. Lock-free, so the handler may read it.
std::atomic<int> signalWakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onShutdownSignal(int) { WakeUp::signal(signalWakeFd.load()); }

void setHandler(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void wakeOnShutdownSignals(const WakeUp& wakeUp) {
    signalWakeFd = wakeUp.descriptor();
    setHandler(onShutdownSignal, SA_RESTART);
}

void restoreShutdownSignals() {
    setHandler(SIG_DFL, 0);
    signalWakeFd = -1;
}

}  // namespace platform
