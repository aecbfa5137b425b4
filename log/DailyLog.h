#pragma once

#include <cstddef>
#include <string>

#include "platform/Env.h"
#include "platform/LocalTime.h"

inline constexpr const char* kLogOpenFailed = "Failed to open log file!";

// Lines kept at most while the log cannot be written; each line past it is dropped and counted.
inline constexpr std::size_t kKeptLogLineLimit = 100000;

// Appends "YYYY-MM-DD HH:MM:SS\t::<text>" (the text escaped by escapeRequestText) and a line end to
// <log folder>/YYYY/MM/DD.log of the local date, creating the folders on the way; every line feed is stored as CR LF.
// One reading of env's wall clock gives both the file's date and the line's stamp; the log folder is the layout's. The
// file is opened and closed per call, and a process-wide lock keeps lines of concurrent callers whole. Any thread may
// call it, and it never waits for the user.
//
// A line that cannot be written (the file cannot be opened, or the write fails, as on a full disk) is kept in memory,
// up to kKeptLogLineLimit lines, and written before the next line of its file by a later call: in order, with its
// own stamp, in the file of its own day. A write that fails part way is cut back, so the file holds whole lines.
// Failures are reported on standard error at most once a minute with the count since the last report, each kind
// (not opened, not written, dropped past the limit) on its own line. A file that cannot be opened also puts up the
// "Failed to open log file!" box, when there is a display, without waiting for it and not again while it is up.
void writeDailyLog(const platform::Env& env, std::string text);
// The same at a local time already read, into folder; a time that could not be read (every field -1) is written
// as it is.
void writeDailyLog(const std::string& folder, const platform::LocalTime& at, std::string text);

// Lines kept in memory because they could not be written yet.
std::size_t keptDailyLogLines();

// The file path for a date under the log folder, as writeDailyLog forms it.
std::string dailyLogPath(const std::string& folder, const platform::LocalTime& date);
