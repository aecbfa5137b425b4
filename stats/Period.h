#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "stats/TimeText.h"

namespace stats {

// Whole local days firstDay..lastDay, i.e. the instants [begin, end).
struct Period {
    Day firstDay = 0;
    Day lastDay = 0;
    Seconds begin = 0;
    Seconds end = 0;
    std::vector<Seconds> dayStarts;  // the start of every day, then `end`

    // The start of every local ISO week within the period (the first one may begin mid-week), then `end`;
    // weekFirstDays holds the first day of each.
    std::vector<Seconds> weekStarts;
    std::vector<Day> weekFirstDays;

    static Period ofDays(Day firstDay, Day lastDay, LocalClock& clock);
    std::size_t days() const { return dayStarts.size() - 1; }
    std::size_t weeks() const { return weekStarts.size() - 1; }
    Seconds seconds() const { return end - begin; }
    // Index of the day (week) holding the instant; the instant must lie in [begin, end].
    std::size_t dayIndex(Seconds instant) const;
    std::size_t weekIndex(Seconds instant) const;
};

// "2026-W50": the ISO week (Monday to Sunday) holding the day.
std::string isoWeekText(Day day);

// The Monday of the ISO week holding the day.
Day mondayOf(Day day);

}  // namespace stats
