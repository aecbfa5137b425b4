#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "stats/TimeText.h"

namespace stats {

// How long a count c(t) held each level: timeAt[k] is the time with exactly k open (k >= 1; timeAt[0] unused).
// Every figure of a count over time (in-use time, percentiles, time at or over the seats) is read from it.
struct Levels {
    std::vector<Seconds> timeAt;

    void add(std::int64_t level, Seconds duration);
    // The time with c(t) >= 1.
    Seconds inUse() const;
    // The time with c(t) >= level.
    Seconds atLeast(std::int64_t level) const;
    // The smallest k such that c(t) <= k for at least percent % of the in-use time; 0 without any use.
    std::int64_t percentile(int percent) const;
    std::int64_t highest() const;
    // The fewest seats S for which the time with c(t) >= S (every seat taken: the next user would wait) is at
    // most `hundredths` / 100 % of the in-use time; 0 without any use.
    std::int64_t fewestSeats(std::int64_t hundredths) const;
};

constexpr std::array<int, 4> kPercentiles = {50, 90, 95, 99};

}  // namespace stats
