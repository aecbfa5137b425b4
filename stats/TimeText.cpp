/*
 * Parses and formats fixed-width UTC date and time text, and turns instants into local calendar
 * fields. parseUtc and parseDate check the separators at fixed positions; dateAt then checks the
 * digits and the month's length before converting to a civil day number. LocalClock loads the zone
 * when it is built and caches the UTC offset for each 15-minute block. localDay, appendText, hour
 * and weekday each shift the instant by that offset and floor-divide by a day, and dayStart
 * inverts localDay by binary search. zoneKnown and zoneName look at TZ, and zoneName falls back to
 * system files.
 */
#include "stats/TimeText.h"

#include <cctype>
#include <climits>
#include <ctime>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/LocalTime.h"

namespace stats {
namespace {

// /etc/timezone holds one line, the zone's name.
constexpr std::size_t kMaxZoneFileBytes = 64 * 1024;

using platform::daysInMonth;

// Reads exactly `width` digits at `pos`; -1 when one of them is not a digit.
int digits(std::string_view text, std::size_t pos, std::size_t width) {
    // Nothing here checks bounds, so callers check the text's length first.
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<Day> dateAt(std::string_view text) {
    // Needs at least 10 characters; parseUtc and parseDate check the length before calling.
    if (text[4] != '-' || text[7] != '-') return std::nullopt;
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    // Checking against the month's length rejects a date such as "2023-02-29".
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    return daysFromCivil(year, month, day);
}

// Fills the digits from the right and keeps only the low `width` of them, so 12345 at width 4
// gives "2345". `width` must be at most 8.
void appendDigits(std::string& out, int value, int width) {
    char buffer[8];
    for (int i = width - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buffer, width);
}

// Rounds toward negative infinity for a positive `b`: floorDiv(-1, 86400) = -((1 + 86399) / 86400)
// = -1, so the last second before 1970 falls on day -1, not day 0.
Day floorDiv(Seconds a, Seconds b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

std::optional<Seconds> parseUtc(std::string_view text) {
    if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const auto day = dateAt(text);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!day || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
    // For example, "1970-01-02 00:00:01" gives 1 * 86400 + 1 = 86401.
    return *day * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

std::optional<Day> parseDate(std::string_view text) {
    if (text.size() != 10) return std::nullopt;
    return dateAt(text);
}

std::string formatDate(Day day) {
    int y, m, d;
    civilFromDays(day, y, m, d);
    std::string out;
    appendDigits(out, y, 4);
    out += '-';
    appendDigits(out, m, 2);
    out += '-';
    appendDigits(out, d, 2);
    return out;
}

LocalClock::LocalClock() {
    platform::loadTimeZone();
    // LLONG_MIN marks every slot empty, because no block number divided down from an instant can
    // equal it.
    cachedBlock_.fill(LLONG_MIN);
}

long LocalClock::exactOffset(Seconds instant) const { return platform::utcOffsetAt(static_cast<std::time_t>(instant)); }

long LocalClock::offset(Seconds instant) {
    const Seconds block = floorDiv(instant, kBlock);
    // The cache is direct-mapped: blocks 8192 apart share a slot and evict each other.
    const std::size_t slot = static_cast<std::size_t>(block) % kCacheSize;
    if (cachedBlock_[slot] != block) {
        // Both ends of the block are asked. When they agree, the whole block takes that offset;
        // otherwise it is marked kMixed and each instant in it is computed exactly.
        const long first = exactOffset(block * kBlock);
        const long last = exactOffset(block * kBlock + kBlock - 1);
        cachedBlock_[slot] = block;
        cachedOffset_[slot] = first == last ? first : kMixed;
    }
    const long cached = cachedOffset_[slot];
    return cached == kMixed ? exactOffset(instant) : cached;
}

Day LocalClock::localDay(Seconds instant) { return floorDiv(instant + offset(instant), kSecondsPerDay); }

void LocalClock::appendText(std::string& out, Seconds instant) {
    const Seconds local = instant + offset(instant);
    const Day day = floorDiv(local, kSecondsPerDay);
    // Because the division floors, this is always in 0..86399, even before 1970.
    const int secondOfDay = static_cast<int>(local - day * kSecondsPerDay);
    int y, m, d;
    civilFromDays(day, y, m, d);
    appendDigits(out, y, 4);
    out += '-';
    appendDigits(out, m, 2);
    out += '-';
    appendDigits(out, d, 2);
    out += ' ';
    appendDigits(out, secondOfDay / 3600, 2);
    out += ':';
    appendDigits(out, secondOfDay / 60 % 60, 2);
    out += ':';
    appendDigits(out, secondOfDay % 60, 2);
}

std::string LocalClock::text(Seconds instant) {
    std::string out;
    appendText(out, instant);
    return out;
}

int LocalClock::weekday(Seconds instant) {
    // Day 0 was a Thursday.
    return static_cast<int>(((localDay(instant) + 3) % 7 + 7) % 7);
}

int LocalClock::hour(Seconds instant) {
    const Seconds local = instant + offset(instant);
    return static_cast<int>((local - floorDiv(local, kSecondsPerDay) * kSecondsPerDay) / 3600);
}

Seconds LocalClock::dayStart(Day day) {
    // Zone offsets lie within a day of UTC, so the answer lies in this window; the local date grows with time.
    Seconds low = day * kSecondsPerDay - kSecondsPerDay - 3600;
    Seconds high = day * kSecondsPerDay + kSecondsPerDay + 3600;
    while (low < high) {
        const Seconds middle = low + (high - low) / 2;
        // Finds the lowest instant whose local day is at least `day`. Where a change skips
        // midnight, this is the first instant after the gap.
        if (localDay(middle) >= day)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

Day LocalClock::today() { return localDay(static_cast<Seconds>(std::time(nullptr))); }

namespace {

// A POSIX zone rule such as "CET-1CEST,M3.5.0,M10.5.0/3" or "UTC0": a name of three letters or more (or a
// quoted <...> one), then an offset.
bool isPosixRule(std::string_view rule) {
    std::size_t i = 0;
    // A quoted name such as "<+03>" runs up to its closing bracket.
    if (!rule.empty() && rule[0] == '<') {
        i = rule.find('>');
        if (i == std::string_view::npos) return false;
        ++i;
    } else {
        while (i < rule.size() && std::isalpha(static_cast<unsigned char>(rule[i]))) ++i;
        // A name with fewer than three letters, such as "UT0", is not taken as a rule.
        if (i < 3) return false;
    }
    if (i < rule.size() && (rule[i] == '+' || rule[i] == '-')) ++i;
    // A digit must follow the optional sign: "UTC" alone fails, and "UTC0" passes.
    return i < rule.size() && std::isdigit(static_cast<unsigned char>(rule[i]));
}

}  // namespace

bool LocalClock::zoneKnown() {
    const std::optional<std::string> tz = platform::environmentValue("TZ");
    if (!tz || tz->empty()) return true;  // the system's zone
    // A leading colon is dropped before the name is checked.
    const std::string_view name = std::string_view(*tz).substr((*tz)[0] == ':' ? 1 : 0);
    if (isPosixRule(name)) return true;
    // A zone file, as the C library looks for it: an absolute path, else below TZDIR or the zone folder.
    if (!name.empty() && name[0] == '/') return platform::mayRead(std::string(name));
    const std::optional<std::string> dir = platform::environmentValue("TZDIR");
    const std::string file = (dir && !dir->empty() ? *dir : "/usr/share/zoneinfo") + "/" + std::string(name);
    // A name containing ".." is refused without looking at the file.
    if (name.find("..") != std::string_view::npos) return false;
    const auto info = platform::fileInfo(file);
    // The path must be a regular file, so a folder of zones fails.
    return info.ok() && info.value().regularFile;
}

std::string LocalClock::zoneName() const {
    if (const std::optional<std::string> tz = platform::environmentValue("TZ"); tz && !tz->empty()) {
        const std::string name = (*tz)[0] == ':' ? tz->substr(1) : *tz;
        // The C library quietly takes UTC for a zone it does not know; say so instead of using the name as if
        // it applied.
        return zoneKnown() ? name : "unknown time zone TZ=" + name + ", times in UTC";
    }
    if (const auto file = platform::readWholeFile("/etc/timezone", kMaxZoneFileBytes); file.ok()) {
        // Only the first line counts.
        const std::string name = file.value().substr(0, file.value().find('\n'));
        if (!name.empty()) return name;
    }
    if (const std::optional<std::string> link = platform::linkTarget("/etc/localtime")) {
        const auto at = link->find("zoneinfo/");
        // A link ending in "zoneinfo/Europe/Berlin" gives "Europe/Berlin"; 9 is the length of
        // "zoneinfo/".
        if (at != std::string::npos) return link->substr(at + 9);
    }
    return platform::zoneAbbreviation();
}

}  // namespace stats
