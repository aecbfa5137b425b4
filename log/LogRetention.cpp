/*
 * Walks year, month and day entries through folder handles that refuse links, and removes day
 * files whose day number from daysFromCivil falls before a cutoff. At each level, names that are
 * not numbers of the right width and range are skipped, so other files stay. A year or month
 * folder is asked to go only after files were removed from it, and never for today's.
 */
#include "log/LogRetention.h"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/LocalTime.h"

namespace {

using platform::daysFromCivil;
using platform::daysInMonth;

// The number a name of exactly digits decimal digits (and then suffix) stands for; -1 for any other name.
int numberOf(std::string_view name, std::size_t digits, std::string_view suffix = {}) {
    // The width must match exactly: with digits 2 and suffix ".log", "07.log" gives 7, while
    // "7.log" and "007.log" give -1, and a sign or space is never accepted.
    if (name.size() != digits + suffix.size() || name.substr(digits) != suffix) return -1;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        value = value * 10 + (name[i] - '0');
    }
    return value;
}

// Removes the old daily logs of one month folder; the number removed.
std::size_t removeOldDays(const platform::Folder& monthFolder, const std::string& monthPath, int year, int month,
                          std::int64_t cutoff) {
    std::size_t removed = 0;
    for (const std::string& dayName : monthFolder.entries()) {
        const int day = numberOf(dayName, 2, ".log");
        // A name such as "31.log" in a 30-day month, or "00.log", is no real date and stays.
        if (day < 1 || day > daysInMonth(year, month)) continue;
        // With keepDays 7, the day seven days back equals the cutoff and stays; eight days back is
        // removed.
        if (daysFromCivil(year, month, day) >= cutoff) continue;
        if (!monthFolder.holdsRegularFile(dayName)) continue;  // a link, a folder or a FIFO of that name stays
        if (const base::Status gone = monthFolder.removeRegularFile(dayName); !gone) {
            platform::printWarningLine("Old daily log file not removed: " + monthPath + "/" + dayName + ": " +
                                       gone.text());
            continue;
        }
        ++removed;
    }
    return removed;
}

}  // namespace

std::size_t removeOldDailyLogs(const std::string& logFolder, int keepDays, const platform::LocalTime& today) {
    using platform::Folder;
    // A negative keepDays, or a today that could not be read (year -1), removes nothing.
    if (keepDays < 0 || today.year < 0) return 0;
    const std::int64_t cutoff = daysFromCivil(today.year, today.month, today.day) - keepDays;
    const base::Result<Folder> log = Folder::open(logFolder, Folder::AtLink::Refuse);
    if (!log.ok()) {
        const int error = log.status().systemError();
        if (error == ELOOP) {
            platform::printWarningLine("Old daily log files not removed: " + logFolder +
                                       " is a symbolic link, which is not followed");
        } else if (error != ENOENT) {
            platform::printWarningLine("Old daily log files not removed: " +
                                       base::Status::failure(logFolder, error).text());
        }
        return 0;
    }
    std::size_t removed = 0;
    for (const std::string& yearName : log.value().entries()) {
        const int year = numberOf(yearName, 4);
        if (year < 0) continue;
        const base::Result<Folder> yearFolder = log.value().openSubfolder(yearName);
        if (!yearFolder.ok()) continue;  // a link, or no folder
        std::size_t fromYear = 0;
        for (const std::string& monthName : yearFolder.value().entries()) {
            const int month = numberOf(monthName, 2);
            if (month < 1 || month > 12) continue;
            const base::Result<Folder> monthFolder = yearFolder.value().openSubfolder(monthName);
            if (!monthFolder.ok()) continue;
            const std::string monthPath = logFolder + "/" + yearName + "/" + monthName;
            const std::size_t fromMonth = removeOldDays(monthFolder.value(), monthPath, year, month, cutoff);
            const bool thisMonth = year == today.year && month == today.month;
            // Tried only when this call removed files from the month, and never for today's month,
            // whose folder the day's log goes on using.
            if (fromMonth > 0 && !thisMonth) yearFolder.value().removeEmptySubfolder(monthName);
            fromYear += fromMonth;
        }
        if (fromYear > 0 && year != today.year) log.value().removeEmptySubfolder(yearName);
        removed += fromYear;
    }
    return removed;
}
