#pragma once

#include <cstddef>
#include <string>

#include "platform/LocalTime.h"

// Removes the daily log files <logFolder>/YYYY/MM/DD.log of days more than keepDays days before today's
// date. Only regular files whose path names a real date this way are looked at; every other file and
// every folder stays as it is. A file that cannot be removed is one line on standard error, and the rest
// go on. The number of files removed. Any thread, one call at a time.
std::size_t removeOldDailyLogs(const std::string& logFolder, int keepDays, const platform::LocalTime& today);
