/*
 * Keeps the set as parallel arrays of starts, ends and time before each interval. The time before
 * an instant is one prefix plus part of one interval.
 */
#include "stats/TimeAtLeast.h"

#include <algorithm>

namespace stats {

void TimeAtLeast::add(Seconds from, Seconds to) {
    if (to <= from) return;
    // Touching intervals merge: add(0, 10) then add(10, 15) keeps the single interval [0, 15).
    if (!ends_.empty() && ends_.back() == from) {
        ends_.back() = to;
        return;
    }
    before_.push_back(total());
    starts_.push_back(from);
    ends_.push_back(to);
}

Seconds TimeAtLeast::Cursor::before(Seconds instant) {
    const auto& ends = time_.ends_;
    // Gallop past the intervals that end at or before the instant, then search back within the last stride.
    if (next_ < ends.size() && ends[next_] <= instant) {
        std::size_t stride = 1, low = next_;
        while (low + stride < ends.size() && ends[low + stride] <= instant) {
            low += stride;
            stride *= 2;
        }
        const auto end = ends.begin() + static_cast<std::ptrdiff_t>(std::min(ends.size(), low + stride + 1));
        next_ = static_cast<std::size_t>(
            std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(low), end, instant) - ends.begin());
    }
    if (next_ == ends.size()) return time_.total();
    // With [0, 10) and [20, 25), before(22) is 10 + clamp(2, 0, 5) = 12, and before(15) is 10 + 0.
    return time_.before_[next_] +
           std::clamp<Seconds>(instant - time_.starts_[next_], 0, ends[next_] - time_.starts_[next_]);
}

}  // namespace stats
