#include "app/plumbing/WakeUpNotifier.h"

WakeUpNotifier::WakeUpNotifier(std::function<void()> onWake)
    : notifier_(wakeUp_.descriptor(), QSocketNotifier::Read), onWake_(std::move(onWake)) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, &notifier_, [this] {
        // Taken first: a wake-up signalled while onWake_ runs makes the descriptor readable again.
        wakeUp_.clear();
        onWake_();
    });
}
