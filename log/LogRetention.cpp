#include "log/LogRetention.h"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "platform/Console.h"
#include "platform/FileSystem.h"

namespace {

// Days since 1970-01-01 of a civil date (Howard Hinnant's days_from_civil).
std::int64_t daysFromCivil(int year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = static_cast<int>(year - era * 400);
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The number a name of exactly digits decimal digits (and then suffix) stands for; -1 for any other name.
int numberOf(std::string_view name, std::size_t digits, std::string_view suffix = {}) {
    if (name.size() != digits + suffix.size() || name.substr(digits) != suffix) return -1;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        value = value * 10 + (name[i] - '0');
    }
    return value;
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::size_t removeOldDailyLogs(const std::string& logFolder, int keepDays, const platform::LocalTime& today) {
    if (keepDays < 0 || today.year < 0) return 0;
    const std::int64_t cutoff = daysFromCivil(today.year, today.month, today.day) - keepDays;
    std::size_t removed = 0;
    for (const std::string& yearName : platform::folderEntries(logFolder)) {
        const int year = numberOf(yearName, 4);
        if (year < 0) continue;
        const std::string yearFolder = logFolder + "/" + yearName;
        for (const std::string& monthName : platform::folderEntries(yearFolder)) {
            const int month = numberOf(monthName, 2);
            if (month < 1 || month > 12) continue;
            const std::string monthFolder = yearFolder + "/" + monthName;
            for (const std::string& dayName : platform::folderEntries(monthFolder)) {
                const int day = numberOf(dayName, 2, ".log");
                if (day < 1 || day > daysInMonth(year, month)) continue;
                if (daysFromCivil(year, month, day) >= cutoff) continue;
                const std::string path = monthFolder + "/" + dayName;
                if (!isRegularFile(path)) continue;
                if (const base::Status gone = platform::removeFileOrSay(path); !gone) {
                    platform::printWarningLine("Old daily log file not removed: " + gone.text());
                    continue;
                }
                ++removed;
            }
        }
    }
    return removed;
}
