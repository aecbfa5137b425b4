#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/LocalTime.h"

namespace stats {

// An instant: seconds since 1970-01-01 00:00:00 UTC.
using Seconds = std::int64_t;
// A calendar day: days since 1970-01-01 (a "civil day number"), whatever the zone.
using Day = std::int64_t;

constexpr Seconds kSecondsPerDay = 86400;

using platform::civilFromDays;
using platform::daysFromCivil;

// "YYYY-MM-DD HH:MM:SS" read as UTC, the form SQLite writes; nothing else is accepted.
std::optional<Seconds> parseUtc(std::string_view text);
// "YYYY-MM-DD"; nothing else is accepted.
std::optional<Day> parseDate(std::string_view text);
std::string formatDate(Day day);

// Local time by the rules of the TZ environment variable (or the system zone), as the C library computes it.
// Zone offsets are cached per 15-minute block of UTC: since 1970 every zone's offset and every change of it
// falls on a quarter hour, and a block whose two ends differ is computed second by second.
// One owner, one thread.
class LocalClock {
public:
    LocalClock();
    LocalClock(const LocalClock&) = delete;
    LocalClock& operator=(const LocalClock&) = delete;

    // Local time minus UTC at the instant, in seconds.
    long offset(Seconds instant);
    Day localDay(Seconds instant);
    // Appends "YYYY-MM-DD HH:MM:SS" in local time.
    void appendText(std::string& out, Seconds instant);
    std::string text(Seconds instant);
    // Monday 0 .. Sunday 6, and the hour 0..23, of the local time.
    int weekday(Seconds instant);
    int hour(Seconds instant);
    // The first instant whose local date is the day or later (local midnight, where midnight exists).
    Seconds dayStart(Day day);
    Day today();
    // The zone's name: TZ when set, else the system zone's name, else its abbreviation. A TZ that names no
    // zone (the C library then uses UTC) is named as unknown.
    std::string zoneName() const;
    // False when TZ is set but names neither a zone file nor a POSIX zone rule.
    static bool zoneKnown();

private:
    static constexpr Seconds kBlock = 900;
    static constexpr long kMixed = 1L << 30;
    static constexpr std::size_t kCacheSize = 8192;
    long exactOffset(Seconds instant) const;

    std::array<Seconds, kCacheSize> cachedBlock_{};
    std::array<long, kCacheSize> cachedOffset_{};
};

}  // namespace stats
