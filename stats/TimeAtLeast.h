#pragma once

#include <cstddef>
#include <vector>

#include "stats/TimeText.h"

namespace stats {

// The time a count stood at or above some level (a module's busy time, its time at the seats), as sorted
// disjoint intervals, so that the share of it in any stretch of time is two look-ups. Filled in time order;
// read through a Cursor at instants that never go back, which costs little more than a step per interval
// passed however far apart they are. One owner, one thread.
class TimeAtLeast {
public:
    // Adds [from, to), which begins at or after the end of the interval added before.
    void add(Seconds from, Seconds to);
    Seconds total() const { return ends_.empty() ? 0 : before_.back() + (ends_.back() - starts_.back()); }

    class Cursor {
    public:
        explicit Cursor(const TimeAtLeast& time) : time_(time) {}
        // The time of the set before `instant`; instants never decrease from call to call.
        Seconds before(Seconds instant);

    private:
        const TimeAtLeast& time_;
        std::size_t next_ = 0;  // the first interval that does not end at or before the last instant asked
    };

private:
    std::vector<Seconds> starts_, ends_;
    std::vector<Seconds> before_;  // the time of the intervals before each
};

}  // namespace stats
