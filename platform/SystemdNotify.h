#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace platform {

// Tells the service manager about this process (sd_notify): "READY=1", "STATUS=...", "STOPPING=1",
// "WATCHDOG=1". Does nothing when the process was not started with a notify socket. Any thread.
void notifyServiceManager(const std::string& state);

// The watchdog period the service manager asked for (WATCHDOG_USEC, for this process); nothing when none.
std::optional<std::chrono::microseconds> watchdogPeriod();

}  // namespace platform
