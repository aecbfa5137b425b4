/*
 * takeAll swaps the guarded vector for an empty one, holding the lock only for the swap.
 */
#include "log/PendingLogList.h"

void PendingLogList::append(LogModule entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<LogModule> PendingLogList::takeAll() {
    std::vector<LogModule> taken;
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
    return taken;
}
