#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats/Report.h"
#include "util/Utf8.h"

namespace stats {

// The text forms every output shares: numbers, hours and fractions, names made fit to show, the seat figures.

// The weekday names, Monday first, as every output writes them.
inline constexpr const char* kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

void appendNumber(std::string& out, std::int64_t value);
// The peak's instant, or nothing when there was no overlap at all.
std::string peakAt(LocalClock& clock, std::int64_t peak, Seconds at);

// Hours with two decimals, rounded half up: 5400 s -> "1.50".
std::string hoursText(Seconds seconds);
// num / den with four decimals, rounded half up; empty when den is 0.
std::string fractionText(std::int64_t num, std::int64_t den);
// A share as a percentage with one decimal for people: "12.5 %"; empty when den is 0.
std::string percentText(std::int64_t num, std::int64_t den);

// How a share is written: as an exact fraction for programs (the CSV files and the JSON document, whose names
// for it end in _fraction), as a percentage for people (the table and the page).
enum class ShareForm { Fraction, Percent };
std::string shareText(std::int64_t num, std::int64_t den, ShareForm form);

// Text that is valid UTF-8: bytes that are not become U+FFFD.
using util::validUtf8;
// A name as a terminal may show it: valid UTF-8, control characters escaped as the daily log escapes them.
std::string terminalText(std::string_view name);
// The columns a terminal gives valid UTF-8 text: wide characters (Hangul, CJK) count 2, combining marks 0.
std::size_t displayWidth(std::string_view text);

// The seat figures of a module (or the total) as text: all empty without a seat count. Shares in `form`,
// hours with two decimals; share_at_seats empty without in-use time. seats_to_spare: seats - suggested_seats.
struct SeatFigures {
    std::string seats, utilisation, hoursAtSeats, shareAtSeats, hoursOverSeats, seatsToSpare;
};
SeatFigures seatFigures(const UseFigures& figures, const Report& report, ShareForm form);

// A percentage given in hundredths as people write it: 500 -> "5", 250 -> "2.5"; targetText adds " %".
std::string percentNumberText(std::int64_t hundredths);
std::string targetText(std::int64_t hundredths);

// The group's shares and use-hours at the seats as text: hours_share and busy_share in `form`, empty where
// the module has no such time; use_hours_at_seats (the integral of the group's count over the module's time at
// its seats, not clock hours) and share_at_seats empty without a seat count.
struct GroupShares {
    std::string hoursShare, busyShare, useHoursAtSeats, shareAtSeats;
};
GroupShares groupShares(const GroupFigures& group, ShareForm form);

// "skipped N rows: ..." or empty when no row was skipped.
std::string skippedText(const Skipped& skipped);

}  // namespace stats
