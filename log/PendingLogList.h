#pragma once

#include <mutex>
#include <vector>

#include "log/LogModule.h"

// The entries that connection threads appended and the log view has not taken yet, oldest first.
// Owned by the log view. append is called from any number of connection threads, takeAll from the UI
// thread; each holds the list's own mutex only while it adds or moves out entries.
class PendingLogList {
public:
    PendingLogList() = default;
    virtual ~PendingLogList() = default;
    PendingLogList(const PendingLogList&) = delete;
    PendingLogList& operator=(const PendingLogList&) = delete;

    void append(LogModule entry);
    // All entries, oldest first; the list is empty afterwards.
    std::vector<LogModule> takeAll();

private:
    std::mutex mutex_;
    std::vector<LogModule> entries_;  // Guarded by mutex_.
};
