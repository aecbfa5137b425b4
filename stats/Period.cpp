#include "stats/Period.h"

#include <algorithm>
#include <cstdio>

namespace stats {
namespace {

// Monday 0 .. Sunday 6; day 0 (1970-01-01) was a Thursday.
Day weekdayOf(Day day) { return ((day + 3) % 7 + 7) % 7; }

// The index of the last start at or before the instant (0 before the first) in increasing starts about
// `step` apart: guessed from the step, then corrected, since local days (and weeks) differ in length.
std::size_t indexIn(const std::vector<Seconds>& starts, Seconds instant, Seconds step) {
    if (starts.empty() || instant < starts.front()) return 0;
    const std::size_t last = starts.size() - 1;
    auto index =
        static_cast<std::size_t>(std::min<Seconds>((instant - starts.front()) / step, static_cast<Seconds>(last)));
    while (index > 0 && starts[index] > instant) --index;
    while (index < last && starts[index + 1] <= instant) ++index;
    return index;
}

}  // namespace

std::string isoWeekText(Day day) {
    const Day thursday = day - weekdayOf(day) + 3;  // the ISO year is the year of the week's Thursday
    int year, month, dayOfMonth;
    civilFromDays(thursday, year, month, dayOfMonth);
    const Day week = (thursday - daysFromCivil(year, 1, 1)) / 7 + 1;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-W%02d", year, static_cast<int>(week));
    return buffer;
}

Day mondayOf(Day day) { return day - weekdayOf(day); }

Period Period::ofDays(Day firstDay, Day lastDay, LocalClock& clock) {
    Period period;
    period.firstDay = firstDay;
    period.lastDay = lastDay;
    for (Day day = firstDay; day <= lastDay + 1; ++day) {
        period.dayStarts.push_back(clock.dayStart(day));
        if (day <= lastDay && (day == firstDay || weekdayOf(day) == 0)) {
            period.weekStarts.push_back(period.dayStarts.back());
            period.weekFirstDays.push_back(day);
        }
    }
    period.begin = period.dayStarts.front();
    period.end = period.dayStarts.back();
    period.weekStarts.push_back(period.end);
    return period;
}

std::size_t Period::dayIndex(Seconds instant) const { return indexIn(dayStarts, instant, kSecondsPerDay); }
std::size_t Period::weekIndex(Seconds instant) const { return indexIn(weekStarts, instant, 7 * kSecondsPerDay); }

}  // namespace stats
