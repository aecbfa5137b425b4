#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/Clock.h"

namespace util {

// Counts repeated failures of one kind and reports them on standard error at most once per period,
// each line with the count since the previous line, so that a flood of failures gives a handful of lines
// and never stalls its callers. The first failure is reported at once; failures held back are reported
// when their period is up, by a thread of its own that the first held-back failure starts and the
// destructor ends. Any thread may call it.
class ThrottledReport {
public:
    using Duration = std::chrono::steady_clock::duration;

    // Distinct sources tallied per period; more would let a flood of sources grow the tally without bound.
    static constexpr std::size_t kMaxSources = 1024;

    // Where each line goes.
    using Sink = std::function<void(const std::string&)>;

    // what starts every line; period is one minute in the program. Periods are measured on clock's steady
    // clock, which must outlive the report. say writes the lines (from any thread, also the destructor's);
    // standard error when it is empty.
    explicit ThrottledReport(std::string what, Duration period = std::chrono::minutes(1),
                             const base::Clock& clock = base::Clock::system(), Sink say = {});
    // Stops the reporting thread and reports what is left, so that the last failures before an exit are
    // not hidden.
    ~ThrottledReport();
    ThrottledReport(const ThrottledReport&) = delete;
    ThrottledReport& operator=(const ThrottledReport&) = delete;

    // Counts one failure; detail (an error text) is shown with the next line written.
    void count(const std::string& detail);
    // Counts one failure that came from source (a peer address, say); the next line names the source
    // that had most since the last line, with its count, instead of a detail.
    void countFrom(const std::string& source);
    // Failures counted since construction, reported or not.
    std::uint64_t total() const;

    // "<what>: <detail> (<n> since the last report)"
    static std::string line(const std::string& what, const std::string& detail, std::uint64_t count);

private:
    void add(const std::string& detail, const std::string* source);
    // The reporting thread: writes the held-back count once its period is up.
    void reportWhenDue();
    // The detail of the next line; clears the tally of sources. Needs mutex_.
    std::string takeDetail();

    const std::string what_;
    const Duration period_;
    const base::Clock& clock_;
    const Sink say_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::uint64_t unreported_ = 0;
    std::uint64_t total_ = 0;
    std::string lastDetail_;
    std::map<std::string, std::uint64_t> sources_;  // since the last line
    bool reportedOnce_ = false;
    std::chrono::steady_clock::time_point lastReport_;
    bool stopping_ = false;
    std::condition_variable held_;  // a failure was held back, or stopping_ was set
    std::thread reporter_;          // started by the first failure held back
};

}  // namespace util
