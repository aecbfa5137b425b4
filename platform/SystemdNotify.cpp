#include "platform/SystemdNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace platform {

void notifyServiceManager(const std::string& state) {
    // The variables stay: a reload or a restart of the watchdog timer sends again.
    sd_notify(0, state.c_str());
}

std::optional<std::chrono::microseconds> watchdogPeriod() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

}  // namespace platform
