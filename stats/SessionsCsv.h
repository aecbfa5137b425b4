#pragma once

#include <functional>
#include <string>

#include "stats/Report.h"

namespace stats {

// sessions.csv, the one output as long as the sessions: the header, then a line per session of
// report.sessions, in chunks of about a megabyte; false as soon as `write` returns false. The same text as
// built field by field with appendCsvField, validUtf8, LocalClock::appendText and hoursText, but each name is
// made CSV text once, a local date once per day, and numbers are written digit by digit into one buffer.
bool writeSessionsCsvText(const Report& report, LocalClock& clock,
                          const std::function<bool(const std::string&)>& write);

}  // namespace stats
