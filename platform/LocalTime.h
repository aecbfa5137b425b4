#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A local calendar time to the second. Every field is -1 when the time could not be read.
struct LocalTime {
    int year = -1;
    int month = -1;  // 1 to 12
    int day = -1;    // 1 to 31
    int hour = -1;
    int minute = -1;
    int second = -1;
};

// Where callers get "now" from; tests hand in a fixed or stepping clock.
using LocalTimeSource = std::function<LocalTime()>;

LocalTime toLocalTime(std::time_t instant);
// The instant of a wall clock, to the second.
LocalTime toLocalTime(std::chrono::system_clock::time_point instant);
LocalTime localTimeNow();

// Reads the time zone (TZ, else the system's) into the C library's state, as the local time calls use it.
void loadTimeZone();
// Local time minus UTC at the instant, in seconds; 0 when the instant cannot be converted.
long utcOffsetAt(std::time_t instant);
// The abbreviation of the zone's standard time ("CET"), as the C library has it after loadTimeZone.
std::string zoneAbbreviation();
// The abbreviation of the zone's time at the instant ("CET", "CEST" in summer); empty when the instant cannot
// be converted.
std::string zoneAbbreviationAt(std::time_t instant);

// Calendar arithmetic of the proleptic Gregorian calendar, without the C library (Howard Hinnant's
// days_from_civil and civil_from_days): days since 1970-01-01 of a date, and the date of such a day.
std::int64_t daysFromCivil(int year, int month, int day);
void civilFromDays(std::int64_t days, int& year, int& month, int& day);
// The days of month (1 to 12) in year.
int daysInMonth(int year, int month);

// instant in UTC as "YYYY-MM-DD HH:MM:SS", the form SQLite writes times in; empty when out of range.
std::string utcText(std::time_t instant);
// The instant of a text in exactly that form (a real date and time of day, UTC); nullopt for anything else.
std::optional<std::time_t> parseUtcText(std::string_view text);

}  // namespace platform
