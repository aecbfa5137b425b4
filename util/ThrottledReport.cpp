#include "util/ThrottledReport.h"

#include <algorithm>
#include <system_error>

#include "platform/Console.h"

namespace util {
namespace {

// A clock turned by hand wakes nobody: the reporting thread looks at it again at least this often while a
// line is held back, which costs a handful of wake-ups per held-back line with the real clock.
constexpr auto kLookAgainAfter = std::chrono::milliseconds(100);

}  // namespace

ThrottledReport::ThrottledReport(std::string what, Duration period, const base::Clock& clock, Sink say)
    : what_(std::move(what)), period_(period), clock_(clock), say_(say ? std::move(say) : Sink(platform::printErrorLine)) {}

ThrottledReport::~ThrottledReport() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    held_.notify_one();
    if (reporter_.joinable()) reporter_.join();
    if (unreported_ > 0) say_(line(what_, takeDetail(), unreported_));
}

void ThrottledReport::reportWhenDue() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (unreported_ == 0) {
            held_.wait(lock);
            continue;
        }
        const auto now = clock_.steadyNow();
        if (const auto due = lastReport_ + period_; now < due) {
            held_.wait_for(lock, std::min<Duration>(due - now, kLookAgainAfter));
            continue;
        }
        lastReport_ = now;
        const std::string text = line(what_, takeDetail(), unreported_);
        unreported_ = 0;
        lock.unlock();
        say_(text);
        lock.lock();
    }
}

std::string ThrottledReport::line(const std::string& what, const std::string& detail, std::uint64_t count) {
    std::string text = what;
    if (!detail.empty()) text += ": " + detail;
    return text + " (" + std::to_string(count) + " since the last report)";
}

void ThrottledReport::count(const std::string& detail) { add(detail, nullptr); }

void ThrottledReport::countFrom(const std::string& source) { add({}, &source); }

void ThrottledReport::add(const std::string& detail, const std::string* source) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        ++total_;
        ++unreported_;
        if (source == nullptr) {
            lastDetail_ = detail;
        } else if (auto found = sources_.find(*source); found != sources_.end()) {
            ++found->second;
        } else if (sources_.size() < kMaxSources) {
            sources_.emplace(*source, 1);
        }
        const auto now = clock_.steadyNow();
        if (reportedOnce_ && now - lastReport_ < period_) {
            if (!reporter_.joinable()) {
                try {
                    reporter_ = std::thread([this] { reportWhenDue(); });
                } catch (const std::system_error&) {
                    // No thread to be had: the count waits for the next failure's line, or the exit's.
                }
            }
            held_.notify_one();
            return;
        }
        reportedOnce_ = true;
        lastReport_ = now;
        text = line(what_, takeDetail(), unreported_);
        unreported_ = 0;
    }
    say_(text);  // outside the lock: a slow standard error holds up this caller only
}

std::string ThrottledReport::takeDetail() {
    if (sources_.empty()) return lastDetail_;
    auto most = sources_.begin();
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        if (it->second > most->second) most = it;
    }
    std::string detail = "most from " + most->first + " (" + std::to_string(most->second) + ")";
    sources_.clear();
    return detail;
}

std::uint64_t ThrottledReport::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace util
