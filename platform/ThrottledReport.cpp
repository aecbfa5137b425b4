/*
 * Counts events of one kind and prints at most one line for them per period. The first event
 * prints at once, and later lines give the count since the previous line with the latest detail.
 * The destructor flushes any count not yet printed. mutex_ lets any thread call count and total.
 */
#include "platform/ThrottledReport.h"

#include "platform/Console.h"

namespace platform {

ThrottledReport::ThrottledReport(std::string what, Clock::duration period) : what_(std::move(what)), period_(period) {}

ThrottledReport::~ThrottledReport() {
    if (unreported_ > 0) printErrorLine(line(what_, lastDetail_, unreported_));
}

std::string ThrottledReport::line(const std::string& what, const std::string& detail, std::uint64_t count) {
    std::string text = what;
    if (!detail.empty()) text += ": " + detail;
    // "drop", "x" and 3 give "drop: x (3 since the last report)".
    return text + " (" + std::to_string(count) + " since the last report)";
}

void ThrottledReport::count(const std::string& detail) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        ++total_;
        ++unreported_;
        lastDetail_ = detail;
        const Clock::time_point now = Clock::now();
        // With a 10 s period, events at 0, 3, 7 and 12 s print at 0 (count 1) and at 12 (count 3).
        if (reportedOnce_ && now - lastReport_ < period_) return;
        reportedOnce_ = true;
        lastReport_ = now;
        text = line(what_, lastDetail_, unreported_);
        unreported_ = 0;
    }
    printErrorLine(text);  // outside the lock: a slow standard error holds up this caller only
}

std::uint64_t ThrottledReport::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace platform
