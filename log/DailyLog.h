#pragma once

#include <string>

#include "platform/LocalTime.h"

inline constexpr const char* kLogOpenFailed = "Failed to open log file!";

// Appends "YYYY-MM-DD HH:MM:SS\t::<text>" (the text escaped by escapeRequestText) and a line end to <installation
// folder>/Log/YYYY/MM/DD.log of the local date, creating the folders on the way; every line feed is stored as CR LF.
// One instant gives both the file's date and the line's stamp. The file is opened and closed per call, and a
// process-wide lock keeps lines of concurrent callers whole. When the file cannot be opened, the "Failed to open log
// file!" box is shown from the calling thread, outside the lock, and nothing is written. A write that comes short or a
// close that fails is reported on standard error, at most once a minute with the count since the last report; the next
// line then starts on a line of its own. Any thread may call it.
void writeDailyLog(std::string text, const platform::LocalTimeSource& now = platform::localTimeNow);

// The file path for a date, as writeDailyLog forms it.
std::string dailyLogPath(const platform::LocalTime& date);
