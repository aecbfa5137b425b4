#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/Report.h"

namespace stats {

// The weekday names, Monday first, as every output writes them.
inline constexpr const char* kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Writes the file at path, replacing it, from the chunks produce hands to its writer. False with error
// ("<path>: <reason>") when it could not be opened or written.
bool writeFile(const std::filesystem::path& path,
               const std::function<bool(const std::function<bool(const std::string&)>&)>& produce, std::string& error);

// Hours with two decimals, rounded half up: 5400 s -> "1.50".
std::string hoursText(Seconds seconds);
// A CSV field, quoted as RFC 4180 asks when it holds a comma, a quote or a line break.
void appendCsvField(std::string& out, std::string_view field);
// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view text);
// Text that is valid UTF-8: bytes that are not become U+FFFD.
std::string validUtf8(std::string_view text);
// A name as a terminal may show it: valid UTF-8, control characters escaped as the daily log escapes them.
std::string terminalText(std::string_view name);
// The columns a terminal gives valid UTF-8 text: wide characters (Hangul, CJK) count 2, combining marks 0.
std::size_t displayWidth(std::string_view text);

// The CSV files, by file name: modules.csv, clients.csv, daily.csv, sessions.csv, summary.csv, weekly.csv and
// sites.csv. Valid UTF-8 (bytes of names that are not become U+FFFD), a header line, LF line ends, local times.
std::string modulesCsv(const Report& report, LocalClock& clock);
std::string clientsCsv(const Report& report);
std::string dailyCsv(const Report& report);
std::string sessionsCsv(const Report& report, LocalClock& clock);
// sessions.csv in chunks of about a megabyte; false as soon as `write` returns false.
bool writeSessionsCsv(const Report& report, LocalClock& clock, const std::function<bool(const std::string&)>& write);
std::string summaryCsv(const Report& report, LocalClock& clock);
std::string weeklyCsv(const Report& report);
std::string sitesCsv(const Report& report, LocalClock& clock);

// The seat figures of a module (or the total) as text: all empty without a seat count. Fractions with four
// decimals, hours with two; share_at_seats empty without in-use time.
struct SeatFigures {
    std::string seats, utilisation, hoursAtSeats, shareAtSeats, hoursOverSeats;
};
SeatFigures seatFigures(const UseFigures& figures, const Report& report);

// Writes every CSV file into `folder`, creating it when missing. False with `error` set when a file cannot
// be written.
bool writeCsvFolder(const Report& report, LocalClock& clock, const std::string& folder, std::string& error);

// The JSON document: period, zone, skipped rows, totals, modules, clients, daily figures, hour of week.
std::string reportJson(const Report& report, LocalClock& clock);
// The readable table of modules with the totals below.
std::string reportTable(const Report& report, LocalClock& clock);

// The open sessions at this moment `now`: rows of `sessions` that are open, with the time since their last
// confirmation and whether that passed the server's 11-minute stale limit; a site column with several sites.
std::string openUsesTable(const UsageData& data, LocalClock& clock, Seconds now,
                          const std::vector<std::string>& siteNames);
std::string openUsesJson(const UsageData& data, LocalClock& clock, Seconds now,
                         const std::vector<std::string>& siteNames);

// "skipped N rows: ..." or empty when no row was skipped.
std::string skippedText(const Skipped& skipped);

// The definitions the figures follow, as shown by --help and in the report.
extern const char* const kDefinitions;

}  // namespace stats
