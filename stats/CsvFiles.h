#pragma once

#include <functional>
#include <string>

#include "base/Status.h"
#include "stats/CsvField.h"
#include "stats/Report.h"

namespace stats {

// The CSV files, by file name: modules.csv, clients.csv, daily.csv, sessions.csv, summary.csv, weekly.csv,
// sites.csv and groups.csv (its header only without a groups file). Valid UTF-8 (bytes of names that are not become
// U+FFFD), a header line, LF line ends, local times; names as text fields (appendCsvField), so that none runs as
// a spreadsheet formula.
std::string modulesCsv(const Report& report, LocalClock& clock);
std::string clientsCsv(const Report& report);
std::string dailyCsv(const Report& report);
std::string sessionsCsv(const Report& report, LocalClock& clock);
// sessions.csv in chunks of about a megabyte; false as soon as `write` returns false.
bool writeSessionsCsv(const Report& report, LocalClock& clock, const std::function<bool(const std::string&)>& write);
std::string summaryCsv(const Report& report, LocalClock& clock);
std::string weeklyCsv(const Report& report);
std::string sitesCsv(const Report& report, LocalClock& clock);
std::string groupsCsv(const Report& report, LocalClock& clock);

// Writes every CSV file into `folder`, creating it when missing. The failure names the folder or the first
// file that could not be written, with the system's error.
base::Status writeCsvFolder(const Report& report, LocalClock& clock, const std::string& folder);

}  // namespace stats
