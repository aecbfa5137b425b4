#pragma once

#include <cstddef>
#include <string>

#include "platform/LocalTime.h"

// Removes the daily log files <logFolder>/YYYY/MM/DD.log of days more than keepDays days before today's
// date. Only regular files whose path names a real date this way are removed; every other file stays as it
// is. No symbolic link is followed, neither logFolder itself nor a year, month or day that is one: a link
// stays as it is, and nothing outside logFolder is removed. A year or month folder that this empties goes
// too, except those of today, where the day's log goes on. A file that cannot be removed is one line on
// standard error, and the rest go on; so is a logFolder that is a link. The number of files removed. Any
// thread, one call at a time.
std::size_t removeOldDailyLogs(const std::string& logFolder, int keepDays, const platform::LocalTime& today);
