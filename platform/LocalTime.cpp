/*
 * Converts between instants, calendar fields and the SQLite-style UTC text. Every C library call
 * that touches zone state goes through one mutex, while the day-count arithmetic needs no lock.
 * loadTimeZone fills the state that zoneAbbreviation then reads.
 */
#include "platform/LocalTime.h"

#include <time.h>

#include <mutex>

namespace platform {
namespace {

// The C library's zone data (tzname, the tm_zone strings it allocates as it loads a zone, also for gmtime_r
// and timegm) is shared by every thread and guarded by nothing the sanitizers see: every call that reads it
// goes through this lock.
std::mutex zoneLock;

}  // namespace

LocalTime toLocalTime(std::time_t instant) {
    std::tm parts{};
    std::lock_guard lock(zoneLock);
    // A failed conversion returns the default LocalTime, with every field -1.
    if (localtime_r(&instant, &parts) == nullptr) return {};
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

LocalTime toLocalTime(std::chrono::system_clock::time_point instant) {
    return toLocalTime(std::chrono::system_clock::to_time_t(instant));
}

LocalTime localTimeNow() { return toLocalTime(std::time(nullptr)); }

void loadTimeZone() {
    std::lock_guard lock(zoneLock);
    ::tzset();
}

long utcOffsetAt(std::time_t instant) {
    std::tm local{};
    std::lock_guard lock(zoneLock);
    if (::localtime_r(&instant, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

std::string zoneAbbreviation() {
    std::lock_guard lock(zoneLock);
    // The std::string is built before the guard is released, so the copy of tzname cannot race a
    // tzset.
    return ::tzname[0];
}

std::string zoneAbbreviationAt(std::time_t instant) {
    std::tm local{};
    std::lock_guard lock(zoneLock);
    if (::localtime_r(&instant, &local) == nullptr || local.tm_zone == nullptr) return {};
    return local.tm_zone;
}

std::optional<std::time_t> parseUtcText(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS": digits everywhere but at 4, 7, 10, 13 and 16.
    static constexpr std::string_view kForm = "0000-00-00 00:00:00";
    if (text.size() != kForm.size()) return std::nullopt;
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Positions marked '0' in kForm must hold a digit and every other position the exact
        // separator, so number() below only ever sees digits.
        if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    std::tm parts{};
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    // Kept aside because timegm normalizes parts in place; comparing against it catches a day 30
    // of month 2, which comes back in month 3.
    const std::tm asked = parts;
    std::unique_lock lock(zoneLock);  // timegm, too, reads the zone data
    const std::time_t instant = timegm(&parts);
    // The comparison below reads only local copies, so the lock can go first.
    lock.unlock();
    // timegm carries a 31st of April into May: a date that moved was no date.
    if (parts.tm_year != asked.tm_year || parts.tm_mon != asked.tm_mon || parts.tm_mday != asked.tm_mday ||
        parts.tm_hour != asked.tm_hour || parts.tm_min != asked.tm_min || parts.tm_sec != asked.tm_sec)
        return std::nullopt;
    return instant;
}

std::int64_t daysFromCivil(int year, int month, int day) {
    // Years are counted from March, so the leap day falls last. Year 1970, month 1, day 1 traces
    // to era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    // Subtracting 146096 first makes the division round down for negative days, so days before the
    // base land in the right era.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 belong to the March-based year before, hence the added one.
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Month must be 1 to 12. 1900 is no leap year (divisible by 100, not by 400), so
    // daysInMonth(1900, 2) is 28.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string utcText(std::time_t instant) {
    std::tm parts{};
    char text[32] = "";
    std::lock_guard lock(zoneLock);  // gmtime_r, too, loads the zone data
    // Years outside 1 to 9999 give empty text, keeping the four-digit year that parseUtcText
    // requires.
    if (gmtime_r(&instant, &parts) == nullptr || parts.tm_year + 1900 < 1 || parts.tm_year + 1900 > 9999) return {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

}  // namespace platform
