#include "stats/Levels.h"

#include <algorithm>

namespace stats {

void Levels::add(std::int64_t level, Seconds duration) {
    if (level <= 0 || duration <= 0) return;
    const auto index = static_cast<std::size_t>(level);
    if (timeAt.size() <= index) timeAt.resize(index + 1, 0);
    timeAt[index] += duration;
}

Seconds Levels::inUse() const { return atLeast(1); }

Seconds Levels::atLeast(std::int64_t level) const {
    Seconds sum = 0;
    for (std::size_t k = static_cast<std::size_t>(std::max<std::int64_t>(level, 1)); k < timeAt.size(); ++k)
        sum += timeAt[k];
    return sum;
}

std::int64_t Levels::percentile(int percent) const {
    const Seconds total = inUse();
    if (total == 0) return 0;
    // Integers throughout: share >= percent % exactly, so ties at the boundary fall to the lower level.
    Seconds below = 0;
    for (std::size_t k = 1; k < timeAt.size(); ++k) {
        below += timeAt[k];
        if (below * 100 >= total * percent) return static_cast<std::int64_t>(k);
    }
    return highest();
}

std::int64_t Levels::fewestSeats(std::int64_t hundredths) const {
    const Seconds total = inUse();
    if (total == 0) return 0;
    // From the top down, the time with c(t) >= S grows: the last S still within the share is the fewest.
    Seconds atOrAbove = 0;
    auto seats = static_cast<std::int64_t>(timeAt.size());  // c(t) never reaches it: no time at all
    for (std::size_t k = timeAt.size(); k-- > 1;) {
        atOrAbove += timeAt[k];
        if (atOrAbove * 10000 > total * hundredths) break;
        seats = static_cast<std::int64_t>(k);
    }
    return std::min(seats, highest() + 1);
}

std::int64_t Levels::highest() const {
    for (std::size_t k = timeAt.size(); k-- > 1;)
        if (timeAt[k] > 0) return static_cast<std::int64_t>(k);
    return 0;
}

}  // namespace stats
