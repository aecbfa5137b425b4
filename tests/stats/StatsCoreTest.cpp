/*
 * Tests of the stats library. They build SQLite license databases from fixture rows, read them
 * back for a period, compute a Report, and compare its CSV and table texts with figures worked out
 * by hand or by a second-by-second sweep. Most tests go through computeWith. It writes one
 * database per site into a TempFolder, can add the server's partial indexes, and reads every site
 * into one UsageData limited to the period. When there are several sites it names them A, B and so
 * on, then calls computeReport. Tests that need local time create a ZoneScope before their
 * LocalClock. Other tests call the seat and group file readers, glob matching, site resolution,
 * the period defaults and the reader directly.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "StatsFixture.h"
#include "stats/Arguments.h"
#include "stats/CsvFiles.h"
#include "stats/Glob.h"
#include "stats/GroupFile.h"
#include "stats/Report.h"
#include "stats/SeatFile.h"
#include "stats/Text.h"
#include "stats/TextTable.h"
#include "stats/UsageReader.h"

using statstest::endedUse;
using statstest::openUse;
using statstest::Row;
using statstest::TempFolder;

namespace {

// Sets TZ for the life of the object.
class ZoneScope {
public:
    // The third argument of 1 lets setenv overwrite any TZ already set. tzset makes the C
    // library's local-time conversions use the new zone at once.
    explicit ZoneScope(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // The destructor removes TZ instead of restoring an earlier value, so after the scope the
    // process falls back to its default zone.
    ~ZoneScope() {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// Result of computeWith. read is false when a database could not be written or read, and the
// report is then left default-constructed.
struct Computed {
    // Holds the computed figures, but only when read is true.
    stats::Report report;
    bool read = false;
    // Holds the status text of a failed readSites. It stays empty when the failure came from
    // writing the fixture databases.
    std::string error;
};

// The indexes the server creates at start-up, which let the reader skip rows that end before the period.
constexpr const char* kServerIndexes =
    "CREATE INDEX LICENSE_OPEN ON LICENSE(ID) WHERE END IS NULL; CREATE INDEX LICENSE_END ON LICENSE(END) WHERE END IS "
    "NOT NULL;";

// Returns true only when the database opened and both CREATE INDEX statements ran.
bool addServerIndexes(const std::string& path) {
    sqlite3* db = nullptr;
    // The && short-circuits, so the statements are not run when the open fails.
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, kServerIndexes, nullptr, nullptr, nullptr) == SQLITE_OK;
    // The close runs in every case, because sqlite3_open can return a handle that needs closing
    // even when it reports an error.
    sqlite3_close(db);
    return ok;
}

// Reads one database per entry of `sites` (each a site) for the period, as the program does, and computes as
// `options` asks (its site names are set here).
Computed computeWith(const std::vector<std::vector<Row>>& sites, const char* from, const char* to,
                     stats::LocalClock& clock, stats::ReportOptions options, bool serverIndexes = false) {
    // The folder and the databases in it last only for this call. Everything the report needs has
    // been read into memory before it returns.
    TempFolder folder;
    Computed result;
    // parseDate's results are dereferenced without a check, so from and to must be valid dates.
    // The period's begin and end come from the clock, so they follow the zone set by ZoneScope.
    const auto period = stats::Period::ofDays(*stats::parseDate(from), *stats::parseDate(to), clock);
    stats::UsageData data;
    std::vector<std::string> paths, names;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        // Databases are named site0.db, site1.db and so on, in the order of sites.
        paths.push_back((folder.path() / ("site" + std::to_string(i) + ".db")).string());
        // A write or index failure returns with read false and an empty error, which the callers'
        // ASSERT_TRUE then reports.
        if (!statstest::writeDatabase(paths.back(), sites[i]) || (serverIndexes && !addServerIndexes(paths.back())))
            return result;
        // Site names are single letters counted from 'A' by index. They are used only when more
        // than one site is given.
        names.push_back(std::string(1, static_cast<char>('A' + i)));
    }
    // readSites fills this, but the tests do not examine it. Per-row skips show up in
    // report.skipped instead.
    std::vector<stats::Skipped> skipped;
    // Range{begin, end} limits what is read to the period. With the server indexes, rows that end
    // before the period are not even fetched (see
    // WithTheServerIndexesReadsOnlyRowsThatCanOverlapThePeriod).
    if (const base::Status read = stats::readSites(paths, stats::UsageReader::Rows::All,
                                                   stats::UsageReader::Range{period.begin, period.end}, data, skipped);
        !read) {
        result.error = read.text();
        return result;
    }
    result.read = true;
    // A single site keeps whatever siteNames the caller's options carried. With two sites,
    // sitesCsv labels their rows A and B.
    if (sites.size() > 1) options.siteNames = names;
    // data and options are moved in, so neither is used again after this call.
    result.report = stats::computeReport(std::move(data), period, clock, std::move(options));
    return result;
}

// Wraps a seat map into otherwise default ReportOptions, so no groups and the default target at
// the seats apply.
Computed computeSites(const std::vector<std::vector<Row>>& sites, const char* from, const char* to,
                      stats::LocalClock& clock, const std::optional<stats::Seats>& seats = {},
                      bool serverIndexes = false) {
    stats::ReportOptions options;
    options.seats = seats;
    return computeWith(sites, from, to, clock, std::move(options), serverIndexes);
}

// The single-site form, so the report has no site names.
Computed compute(const std::vector<Row>& rows, const char* from, const char* to, stats::LocalClock& clock,
                 const std::optional<stats::Seats>& seats = {}, bool serverIndexes = false) {
    return computeSites({rows}, from, to, clock, seats, serverIndexes);
}

// One hand-worked case. from and to are inclusive local days in zone. The four strings are the
// expected CSV bodies, and the two counts are the expected rows skipped for a bad time and for an
// end before the start.
struct FixtureCase {
    const char* name;
    const char* zone;
    const char* from;
    const char* to;
    std::vector<Row> rows;
    std::string modules;   // without the header line
    std::string clients;   // without the header line
    std::string daily;     // without the header line
    std::string sessions;  // without the header line
    std::uint64_t skippedBadTime = 0;
    std::uint64_t skippedEndBeforeStart = 0;
};

// Figures worked out by hand.
std::vector<FixtureCase> fixtureCases() {
    // TouchingAndNested: pcA runs 08:00–10:00 and pcB starts at 10:00, so the touch adds no
    // overlap. pcC (08:30–09:00) lies inside pcA, which gives a peak of 2 at 08:30 and 2+1+0.5 =
    // 3.50 hours. SplitAtLocalMidnight: pcA 23:00–01:00 gives 1 hour to each date. pcC ends
    // exactly at midnight, so it has no 2026-05-05 row. That makes 2026-05-05 cad 2 sessions with
    // 1 + 0.25 = 1.25 hours.
    return {
        {"TouchingAndNested",
         "UTC",
         "2026-05-04",
         "2026-05-04",
         {endedUse("pcA", 1, "cad", "2026-05-04 08:00:00", "2026-05-04 10:00:00"),
          endedUse("pcB", 2, "cad", "2026-05-04 10:00:00", "2026-05-04 11:00:00"),
          endedUse("pcC", 3, "cad", "2026-05-04 08:30:00", "2026-05-04 09:00:00")},
         "cad,3,3,3.50,2,2026-05-04 08:30:00,2,2026-05-04 08:30:00,1,2,2,2,,,,,,3,\n",
         "pcA,1,1,2.00\npcB,1,1,1.00\npcC,1,1,0.50\n",
         "2026-05-04,cad,3,3.50,2\n",
         "pcA,cad,1,2026-05-04 08:00:00,2026-05-04 10:00:00,0,2.00\n"
         "pcB,cad,2,2026-05-04 10:00:00,2026-05-04 11:00:00,0,1.00\n"
         "pcC,cad,3,2026-05-04 08:30:00,2026-05-04 09:00:00,0,0.50\n"},
        {"OneClientTwoProcessesAndAnOpenSession",
         "UTC",
         "2026-05-04",
         "2026-05-04",
         {endedUse("pcA", 1, "cam", "2026-05-04 09:00:00", "2026-05-04 12:00:00"),
          openUse("pcA", 2, "cam", "2026-05-04 10:00:00", "2026-05-04 11:00:00"),
          endedUse("pcB", 3, "cam", "2026-05-04 11:30:00", "2026-05-04 13:00:00"),
          endedUse("pcB", 4, "Draw", "2026-05-04 10:30:00", "2026-05-04 11:00:00")},
         "Draw,1,1,0.50,1,2026-05-04 10:30:00,1,2026-05-04 10:30:00,1,1,1,1,,,,,,2,\n"
         "cam,3,2,5.50,2,2026-05-04 10:00:00,2,2026-05-04 11:30:00,1,2,2,2,,,,,,3,\n",
         "pcA,2,1,4.00\npcB,2,2,2.00\n",
         "2026-05-04,Draw,1,0.50,1\n2026-05-04,cam,3,5.50,2\n",
         "pcA,cam,1,2026-05-04 09:00:00,2026-05-04 12:00:00,0,3.00\n"
         "pcA,cam,2,2026-05-04 10:00:00,2026-05-04 11:00:00,1,1.00\n"
         "pcB,Draw,4,2026-05-04 10:30:00,2026-05-04 11:00:00,0,0.50\n"
         "pcB,cam,3,2026-05-04 11:30:00,2026-05-04 13:00:00,0,1.50\n"},
        // 2026-03-29 in Berlin: 23 hours, from 2026-03-28 23:00 UTC to 2026-03-29 22:00 UTC.
        {"ClippedAtBothEndsOnADaylightSavingDay",
         "Europe/Berlin",
         "2026-03-29",
         "2026-03-29",
         {endedUse("pcA", 1, "cad", "2026-03-28 22:00:00", "2026-03-29 00:30:00"),
          endedUse("pcB", 2, "cad", "2026-03-29 21:00:00", "2026-03-30 01:00:00"),
          endedUse("pcC", 3, "cad", "2026-03-29 00:30:00", "2026-03-29 01:30:00"),
          endedUse("pcD", 4, "cad", "2026-03-29 05:00:00", "2026-03-29 05:00:00"),
          endedUse("pcE", 5, "cad", "2026-03-28 10:00:00", "2026-03-28 12:00:00"),
          endedUse("pcF", 6, "cad", "2026-03-28 22:30:00", "2026-03-28 23:00:00"),
          endedUse("pcG", 7, "cam", "2026-03-28 12:00:00", "2026-03-30 12:00:00")},
         "cad,4,4,3.50,1,2026-03-29 00:00:00,1,2026-03-29 00:00:00,1,1,1,1,,,,,,2,\n"
         "cam,1,1,23.00,1,2026-03-29 00:00:00,1,2026-03-29 00:00:00,1,1,1,1,,,,,,2,\n",
         "pcA,1,1,1.50\npcB,1,1,1.00\npcC,1,1,1.00\npcD,1,1,0.00\npcG,1,1,23.00\n",
         "2026-03-29,cad,4,3.50,1\n2026-03-29,cam,1,23.00,1\n",
         "pcA,cad,1,2026-03-29 00:00:00,2026-03-29 01:30:00,0,1.50\n"
         "pcB,cad,2,2026-03-29 23:00:00,2026-03-30 00:00:00,0,1.00\n"
         "pcC,cad,3,2026-03-29 01:30:00,2026-03-29 03:30:00,0,1.00\n"
         "pcD,cad,4,2026-03-29 07:00:00,2026-03-29 07:00:00,0,0.00\n"
         "pcG,cam,7,2026-03-29 00:00:00,2026-03-30 00:00:00,0,23.00\n"},
        {"SplitAtLocalMidnight",
         "UTC",
         "2026-05-04",
         "2026-05-05",
         {endedUse("pcA", 1, "cad", "2026-05-04 23:00:00", "2026-05-05 01:00:00"),
          endedUse("pcB", 2, "cad", "2026-05-05 00:30:00", "2026-05-05 00:45:00"),
          endedUse("pcC", 3, "cam", "2026-05-04 22:00:00", "2026-05-05 00:00:00")},
         "cad,2,2,2.25,2,2026-05-05 00:30:00,2,2026-05-05 00:30:00,1,2,2,2,,,,,,3,\n"
         "cam,1,1,2.00,1,2026-05-04 22:00:00,1,2026-05-04 22:00:00,1,1,1,1,,,,,,2,\n",
         "pcA,1,1,2.00\npcB,1,1,0.25\npcC,1,1,2.00\n",
         "2026-05-04,cad,1,1.00,1\n2026-05-04,cam,1,2.00,1\n2026-05-05,cad,2,1.25,2\n",
         "pcA,cad,1,2026-05-04 23:00:00,2026-05-05 01:00:00,0,2.00\n"
         "pcB,cad,2,2026-05-05 00:30:00,2026-05-05 00:45:00,0,0.25\n"
         "pcC,cam,3,2026-05-04 22:00:00,2026-05-05 00:00:00,0,2.00\n"},
        {"SkipsUnusableRowsAndQuotesNames",
         "UTC",
         "2026-05-04",
         "2026-05-04",
         {endedUse("pcX", 1, "cad", "yesterday", "2026-05-04 10:00:00"),
          endedUse("pcX", 2, "cad", "2026-05-04 09:00:00", "2026-05-04 25:00:00"),
          endedUse("pcX", 3, "cad", "2026-05-04 09:00:00", "2026-05-04 10:00:00.5"),
          endedUse("pcX", 4, "cad", "2026-05-04 10:00:00", "2026-05-04 09:00:00"),
          openUse("pcX", 5, "cad", "2026-05-04 10:00:00", "2026-05-04 09:59:59"),
          endedUse("Müller, \"Bob\"", 6, "cad", "2026-05-04 08:00:00", "2026-05-04 09:00:00"),
          endedUse("Zed", 7, "cad", "2026-05-04 08:00:00", "2026-05-04 08:15:00"),
          endedUse("abc", 8, "c,a\"d", "2026-05-04 08:00:00", "2026-05-04 08:30:00"),
          endedUse("Ärger", 9, "cad", "2026-05-04 12:00:00", "2026-05-04 12:06:00")},
         "\"c,a\"\"d\",1,1,0.50,1,2026-05-04 08:00:00,1,2026-05-04 08:00:00,1,1,1,1,,,,,,2,\n"
         "cad,3,3,1.35,2,2026-05-04 08:00:00,2,2026-05-04 08:00:00,1,2,2,2,,,,,,3,\n",
         "\"Müller, \"\"Bob\"\"\",1,1,1.00\nZed,1,1,0.25\nabc,1,1,0.50\nÄrger,1,1,0.10\n",
         "2026-05-04,\"c,a\"\"d\",1,0.50,1\n2026-05-04,cad,3,1.35,2\n",
         "\"Müller, \"\"Bob\"\"\",cad,6,2026-05-04 08:00:00,2026-05-04 09:00:00,0,1.00\n"
         "Zed,cad,7,2026-05-04 08:00:00,2026-05-04 08:15:00,0,0.25\n"
         "abc,\"c,a\"\"d\",8,2026-05-04 08:00:00,2026-05-04 08:30:00,0,0.50\n"
         "Ärger,cad,9,2026-05-04 12:00:00,2026-05-04 12:06:00,0,0.10\n",
         3,
         2},
    };
}

// gtest calls this to print a parameter, so failure messages show the case name instead of the
// struct's bytes.
void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.name; }

// Parameterised fixture whose parameter is one FixtureCase.
class FixtureDatabases : public ::testing::TestWithParam<FixtureCase> {};

// Checks every CSV body, both skip counts, and the zone name that summaryCsv writes, for each
// hand-worked case.
TEST_P(FixtureDatabases, GiveTheFiguresWorkedOutByHand) {
    const FixtureCase& c = GetParam();
    // In the Berlin case, pcA's 22:00 UTC start is clipped to the period start of 23:00 UTC, which
    // is 00:00 local, leaving 1.5 hours. pcE ends before the period, and pcF ends exactly at its
    // start, so neither appears. pcC runs 00:30–01:30 UTC, which is written as 01:30–03:30 local
    // because the clocks jump past 02:00. That makes cad 1.5+1+1+0 = 3.50 hours.
    ZoneScope zone(c.zone);
    stats::LocalClock clock;
    // No seat file is given here, so the seat columns of the modules CSV are empty in every case.
    const Computed computed = compute(c.rows, c.from, c.to, clock);
    ASSERT_TRUE(computed.read) << computed.error;
    const stats::Report& report = computed.report;
    // The header is fixed, and each case string holds only the data rows in their expected order.
    EXPECT_EQ(stats::modulesCsv(report, clock),
              "module,sessions,clients,hours,peak_uses,peak_uses_at,peak_clients,peak_clients_at,p50,p90,p95,p99,seats,"
              "utilisation_fraction,hours_at_seats,share_at_seats_fraction,hours_over_seats,suggested_seats,"
              "seats_to_spare\n" +
                  c.modules);
    EXPECT_EQ(stats::clientsCsv(report), "client,sessions,modules,hours\n" + c.clients);
    EXPECT_EQ(stats::dailyCsv(report), "date,module,sessions,hours,peak_uses\n" + c.daily);
    EXPECT_EQ(stats::sessionsCsv(report, clock), "client,module,pid,start,end,open,hours\n" + c.sessions);
    // In the skips case, "yesterday", hour 25 and the fractional-second end count as bad times,
    // giving 3. The end before the start and the open row whose end text is a second before its
    // start count as end-before-start, giving 2. Quoting doubles inner quotes and wraps names with
    // commas. Client order is by bytes, so Zed comes before abc and Ärger comes last.
    EXPECT_EQ(report.skipped.badTime, c.skippedBadTime);
    EXPECT_EQ(report.skipped.endBeforeStart, c.skippedEndBeforeStart);
    const std::string summary = stats::summaryCsv(report, clock);
    // Only single lines of the summary are searched for here. The whole summary text is checked in
    // the next test.
    EXPECT_NE(summary.find("skipped_bad_time," + std::to_string(c.skippedBadTime) + "\n"), std::string::npos);
    EXPECT_NE(summary.find("skipped_end_before_start," + std::to_string(c.skippedEndBeforeStart) + "\n"),
              std::string::npos);
    // The zone written is the TZ value that ZoneScope set.
    EXPECT_NE(summary.find(std::string("time_zone,") + c.zone + "\n"), std::string::npos);
}

// The generator names each instance after its case, so case names must be valid test-name
// characters. The CamelCase names used here are.
INSTANTIATE_TEST_SUITE_P(Stats, FixtureDatabases, ::testing::ValuesIn(fixtureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Case 1 adds Draw 10:30–11:00 to cam's 5.50 hours, giving 6.00. At 10:30 pcA has two cam
// processes and pcB has Draw, so uses peak at 3 while distinct clients peak at 2 at the same
// instant. data_from and data_to are the earliest start and the latest end read. The seat fields
// are empty because no seat file is given.
TEST(StatsReport, TotalsCountEveryModuleAndEachClientOnce) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    const Computed computed = compute(fixtureCases()[1].rows, "2026-05-04", "2026-05-04", clock);
    ASSERT_TRUE(computed.read) << computed.error;
    EXPECT_EQ(stats::summaryCsv(computed.report, clock),
              "key,value\nfrom,2026-05-04\nto,2026-05-04\ndata_from,2026-05-04 09:00:00\ndata_to,2026-05-04 13:00:00\n"
              "time_zone,UTC\nsessions,4\nclients,2\nmodules,2\n"
              "hours,6.00\npeak_uses,3\npeak_uses_at,2026-05-04 10:30:00\npeak_clients,2\n"
              "peak_clients_at,2026-05-04 10:30:00\nskipped_bad_time,0\nskipped_end_before_start,0\nsites,1\n"
              "p50,1\np90,3\np95,3\np99,3\nseats,\nutilisation_fraction,\nhours_at_seats,\n"
              "share_at_seats_fraction,\nhours_over_seats,\n");
}

// The grid is indexed by weekday and then hour. Each cell holds use-hours in that hour divided by
// the number of times that weekday-hour occurs in the period.
TEST(StatsReport, HourOfWeekAveragesConcurrentUsesOverThePeriod) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    // Two weeks from Monday; the uses lie on the first Monday only.
    const Computed computed = compute({endedUse("pcA", 1, "cad", "2026-05-04 09:00:00", "2026-05-04 10:00:00"),
                                       endedUse("pcB", 2, "cam", "2026-05-04 09:30:00", "2026-05-04 10:30:00")},
                                      "2026-05-04", "2026-05-17", clock);
    ASSERT_TRUE(computed.read) << computed.error;
    const auto& grid = computed.report.hourOfWeek;
    // The grid's sum is total use-hours over the number of weeks: 2 hours / 2 weeks = 1.0.
    double sum = 0;
    for (const auto& day : grid)
        for (double value : day) sum += value;
    EXPECT_DOUBLE_EQ(grid[0][9], 0.75);   // 1.5 hours of use in two Monday 9 o'clocks
    EXPECT_DOUBLE_EQ(grid[0][10], 0.25);  // half an hour in two Monday 10 o'clocks
    EXPECT_DOUBLE_EQ(sum, 1.0);
}

// resolvePeriod is called with today passed in, so the default does not depend on the real date.
TEST(StatsReport, DefaultPeriodIsTheLastThirtyDaysIncludingToday) {
    const stats::Day today = *stats::parseDate("2026-12-16");
    stats::Arguments args;
    const auto days = stats::resolvePeriod(args, today);
    ASSERT_TRUE(days.ok());
    // Thirty days inclusive: 17 to 30 November is 14 days, plus 16 days of December.
    EXPECT_EQ(stats::formatDate(days.value().firstDay), "2026-11-17");
    EXPECT_EQ(stats::formatDate(days.value().lastDay), "2026-12-16");
    // A from after to is rejected instead of being swapped.
    args.from = *stats::parseDate("2026-12-17");
    args.to = *stats::parseDate("2026-12-16");
    EXPECT_FALSE(stats::resolvePeriod(args, today).ok());
}

// Reads the file as raw bytes. A file that cannot be opened yields an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Sorted so that the comparison does not depend on the order the directory lists its entries.
std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Reading must leave the database's bytes unchanged and create no file beside it, such as a
// journal. It must also not block on a writer that holds an open transaction.
TEST(StatsReader, ReadsWithoutWritingAndWithoutWaitingForAWriter) {
    TempFolder folder;
    const std::string path = (folder.path() / "license.db").string();
    ASSERT_TRUE(
        statstest::writeDatabase(path, {endedUse("pcA", 1, "cad", "2026-05-04 08:00:00", "2026-05-04 09:00:00"),
                                        openUse("pcB", 2, "cam", "2026-05-04 08:00:00", "2026-05-04 08:30:00")}));
    const std::string before = fileBytes(path);
    stats::UsageData all;
    stats::UsageReader reader(path);
    // All rows are read, the ended one and the open one, which makes 2 sessions.
    const base::Status readAll = reader.read(stats::UsageReader::Rows::All, all);
    ASSERT_TRUE(readAll.ok()) << readAll.text();
    EXPECT_EQ(all.sessions.size(), 2u);
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"license.db"});

    // A writer in the middle of its transaction, as the server is while it inserts: the committed rows are read
    // at once.
    sqlite3* writer = nullptr;
    // A second connection that stays open while the reader runs again.
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock, and the INSERT stays uncommitted, so pcC must not
    // appear in what the reader sees.
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN IMMEDIATE; INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) "
                           "VALUES ('pcC', 3, 'cad', 1, '2026-05-04 10:00:00', '2026-05-04 10:00:00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    stats::UsageData open;
    // OpenOnly keeps only sessions still open. pcA has ended and pcC is uncommitted, which leaves
    // pcB alone.
    const base::Status readOpen = reader.read(stats::UsageReader::Rows::OpenOnly, open);
    ASSERT_TRUE(readOpen.ok()) << readOpen.text();
    ASSERT_EQ(open.sessions.size(), 1u);
    // A session's client is an index into data.clients, not a name.
    EXPECT_EQ(open.clients[open.sessions[0].client], "pcB");
    EXPECT_TRUE(open.sessions[0].open);
    // The rollback leaves the database as it was written, and the close releases the lock before
    // TempFolder removes the folder.
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
}

// Names are told apart by every byte: long ones that share their first 16 bytes, and short ones that differ
// only in their last.
TEST(StatsReader, KeepsNamesApartThatShareALongBeginning) {
    // Each name is both the client and the module of two rows (pids 1 and 2).
    TempFolder folder;
    const std::string path = (folder.path() / "license.db").string();
    const std::vector<std::string> names = {"workstation-engineering-01", "workstation-engineering-02",
                                            "workstation-engi", "workstation-engj", "w"};
    std::vector<statstest::Row> rows;
    for (const auto& name : names)
        for (int pid : {1, 2}) rows.push_back(endedUse(name, pid, name, "2026-05-04 08:00:00", "2026-05-04 09:00:00"));
    // The names are not in sorted order, so the comparisons below also show that the reader keeps
    // names in the order they first appear.
    ASSERT_TRUE(statstest::writeDatabase(path, rows));
    stats::UsageData data;
    const base::Status read = stats::UsageReader(path).read(stats::UsageReader::Rows::All, data);
    ASSERT_TRUE(read.ok()) << read.text();
    // Each name must get its own entry even when it shares a long prefix with another or differs
    // only in its last byte.
    EXPECT_EQ(data.clients, names);
    EXPECT_EQ(data.modules, names);
    ASSERT_EQ(data.sessions.size(), 2 * names.size());
    // Rows come in pairs per name, so session i belongs to name i/2. For example, sessions 4 and 5
    // both map to index 2, "workstation-engi".
    for (std::size_t i = 0; i < data.sessions.size(); ++i) {
        EXPECT_EQ(data.sessions[i].client, i / 2);
        EXPECT_EQ(data.sessions[i].module, i / 2);
    }
}

// The fixed header line of modulesCsv, shared by the tests that compare whole module files.
const char* const kModulesHeader =
    "module,sessions,clients,hours,peak_uses,peak_uses_at,peak_clients,peak_clients_at,p50,p90,p95,p99,seats,"
    "utilisation_fraction,hours_at_seats,share_at_seats_fraction,hours_over_seats,suggested_seats,seats_to_spare\n";

// cad's c(t) on 2026-05-04: 08-09 1, 09-10 2, 10-10:30 3, 10:30-11 2, 11-13 1 (E touches A: no overlap; D is
// zero-length). In use 5 h: 1 for 3 h (60 %), 2 for 1.5 h, 3 for 0.5 h, so p90 falls exactly on the boundary.
std::vector<Row> seatRows() {
    // cad has 4+2+0.5+0+1 = 7.50 hours over 5 sessions and 4 clients (pcA, pcB, pcC, pcD). The
    // zero-length pcD row still counts as a session and a client.
    return {endedUse("pcA", 1, "cad", "2026-05-04 08:00:00", "2026-05-04 12:00:00"),
            endedUse("pcB", 2, "cad", "2026-05-04 09:00:00", "2026-05-04 11:00:00"),
            endedUse("pcC", 3, "cad", "2026-05-04 10:00:00", "2026-05-04 10:30:00"),
            endedUse("pcD", 4, "cad", "2026-05-04 10:15:00", "2026-05-04 10:15:00"),
            endedUse("pcA", 5, "cad", "2026-05-04 12:00:00", "2026-05-04 13:00:00"),
            endedUse("pcA", 6, "cam", "2026-05-04 08:00:00", "2026-05-04 09:00:00"),
            endedUse("pcE", 7, "sim", "2026-05-04 14:00:00", "2026-05-04 15:00:00")};
}

// Checks percentiles, utilisation, time at and over the seats, suggested seats and spare seats
// against the step function described above.
TEST(StatsSeats, PercentilesAndSeatFiguresOfAKnownStepFunction) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    // cad: over its 2 seats for half an hour; sim: exactly at its 1 seat; cam: no seat count; viewer: unused.
    const Computed computed =
        compute(seatRows(), "2026-05-04", "2026-05-04", clock, stats::Seats{{"cad", 2}, {"sim", 1}, {"viewer", 5}});
    ASSERT_TRUE(computed.read) << computed.error;
    // For cad with 2 seats: utilisation is 7.5 / (2 × 24) = 0.1563. Its count is at 2 or more from
    // 09:00 to 11:00, 2 hours, which is 2/5 = 0.4000 of in-use time. It is over 2 seats for the
    // 0.50 hours at 3. Three seats would still leave 0.5/5 = 10 % at the seats, above 5 %, so 4
    // are suggested and 2 − 4 = −2 are spare. viewer appears only because the seat file names it.
    EXPECT_EQ(stats::modulesCsv(computed.report, clock),
              std::string(kModulesHeader) +
                  "cad,5,4,7.50,3,2026-05-04 10:00:00,3,2026-05-04 10:00:00,1,2,3,3,2,0.1563,2.00,0.4000,0.50,4,-2\n"
                  "cam,1,1,1.00,1,2026-05-04 08:00:00,1,2026-05-04 08:00:00,1,1,1,1,,,,,,2,\n"
                  "sim,1,1,1.00,1,2026-05-04 14:00:00,1,2026-05-04 14:00:00,1,1,1,1,1,0.0417,1.00,1.0000,0.00,2,-1\n"
                  "viewer,0,0,0.00,0,,0,,0,0,0,0,5,0.0000,0.00,,0.00,0,5\n");
    // All modules: 08-10 2, 10-10:30 3, 10:30-11 2, 11-13 1, 14-15 1. In use 6 h, 1 for exactly half of it.
    // No total seats: cam has none.
    const std::string summary = stats::summaryCsv(computed.report, clock);
    // At count 2 the share reaches 5.5/6 ≈ 91.7 %, so p90 is 2 and p95 is 3. The total seats stay
    // empty because cam has no seat count.
    EXPECT_NE(summary.find("\np50,1\np90,2\np95,3\np99,3\nseats,\nutilisation_fraction,\n"), std::string::npos)
        << summary;

    // With every module seated, the total has the sum of their seats.
    const Computed all =
        compute(seatRows(), "2026-05-04", "2026-05-04", clock, stats::Seats{{"cad", 2}, {"cam", 1}, {"sim", 1}});
    ASSERT_TRUE(all.read) << all.error;
    const auto& t = all.report.total;
    ASSERT_TRUE(t.seats.has_value());
    EXPECT_EQ(*t.seats, 4);
    // With seats for cad, cam and sim the total is 4. The count never reaches 4, so no time is at
    // the seats.
    EXPECT_EQ(t.inUseSeconds, 6 * 3600);
    EXPECT_EQ(t.atSeatsSeconds, 0);
    // Distinct clients at once: pcA uses cad and cam together 08:00–09:00 as one client. That
    // gives 4 hours at 1, 1.5 hours at 2 and 0.5 hours at 3, so p50 is 1, p90 is 2, and p95 and
    // p99 are 3.
    EXPECT_EQ(t.clientPercentiles, (std::array<std::int64_t, 4>{1, 2, 3, 3}));

    // Without a seat file, no seat column has a value and no unused module appears.
    const Computed none = compute(seatRows(), "2026-05-04", "2026-05-04", clock);
    const std::string modules = stats::modulesCsv(none.report, clock);
    EXPECT_NE(modules.find("\ncad,5,4,7.50,3,2026-05-04 10:00:00,3,2026-05-04 10:00:00,1,2,3,3,,,,,,4,\n"),
              std::string::npos);
    EXPECT_EQ(modules.find("viewer"), std::string::npos);
}

// Compares the whole text table. Rows without a seat count end after the suggested column, with no
// trailing padding.
TEST(StatsSeats, TableShowsP95AndSeatsAndCountsDisplayColumns) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    // A Hangul module name is two columns a character; a name with ESC and BEL is escaped, never raw.
    const Computed computed = compute({endedUse("pcA", 1, "설계", "2026-05-04 08:00:00", "2026-05-04 09:00:00"),
                                       endedUse("pcB", 2, "x\x1b[2J\a", "2026-05-04 08:00:00", "2026-05-04 10:00:00")},
                                      "2026-05-04", "2026-05-04", clock, stats::Seats{{"설계", 1}});
    // The seated module's single hour is entirely at its 1 seat, which gives 100.0 %. Two seats
    // are suggested, so 1 − 2 = −1 are spare.
    ASSERT_TRUE(computed.read) << computed.error;
    EXPECT_EQ(stats::reportTable(computed.report, clock),
              "Usage 2026-05-04 to 2026-05-04 (UTC)\n\n"
              "module        sessions  clients  hours  peak uses         peak uses at  p95  suggested  seats  at seats "
              " to spare\n"
              "x\\x1B[2J\\x07         1        1   2.00          1  2026-05-04 08:00:00    1          2\n"
              "설계                 1        1   1.00          1  2026-05-04 08:00:00    1          2      1   100.0 % "
              "       -1\n"
              "total                2        2   3.00          2  2026-05-04 08:00:00    2\n\n"
              "Peak of distinct clients at one instant: 2 at 2026-05-04 08:00:00\n"
              "Suggested seats: the fewest with at most 5 % of in-use time at the seats.\n");
}

// A file that is no seat file as a whole is an error naming it; an entry that is no seat count is named in a
// warning and left out, and the other modules keep their seats.
TEST(StatsSeats, SeatFileErrorsNameTheFileAndTheProblem) {
    // Each case is written to the same path and read with required set to true.
    TempFolder folder;
    const std::string path = (folder.path() / "seats.json").string();
    struct Case {
        const char* content;
        // The expected status text after "path: ". It is empty when the file as a whole is a valid
        // seat file.
        std::string problem;  // of the whole file; empty: seats are read
        stats::Seats seats;
        // The expected warning after "path: ". It is empty when every entry is a positive integer.
        std::string leftOut;  // the warning after the path; empty: none
    };
    const std::string otherSeats = "; the other modules' seats are used";
    // Zero, fractions, negative numbers, null, strings, arrays, objects and booleans are all
    // rejected as seat counts. A newline in a name is escaped in the warning. From five bad
    // entries the warning names three and then "2 more".
    const std::vector<Case> cases = {
        {R"({"seats": {"cad": 3, "Draw": 12}})", "", {{"cad", 3}, {"Draw", 12}}, ""},
        {R"({"seats": {"cad": 0}})", "", {}, "the seats of \"cad\" are not a positive integer" + otherSeats},
        {R"({"seats": {"cad": 2.5}})", "", {}, "the seats of \"cad\" are not a positive integer" + otherSeats},
        {R"({"seats": {"cad": "3"}})", "", {}, "the seats of \"cad\" are not a positive integer" + otherSeats},
        {R"({"seats": {"cad": -2, "draw": 4, "x\ny": null}})",
         "",
         {{"draw", 4}},
         "the seats of \"cad\" and \"x\\ny\" are not positive integers" + otherSeats},
        {R"({"seats": {"a": 0, "b": 1.5, "c": [], "d": {}, "e": 9, "f": true}})",
         "",
         {{"e", 9}},
         "the seats of \"a\", \"b\", \"c\" and 2 more modules are not positive integers" + otherSeats},
        {R"({"cad": 3})", "no object \"seats\" at the top level", {}, ""},
        {R"([1, 2])", "no object \"seats\" at the top level", {}, ""},
    };
    for (const Case& c : cases) {
        // The temporary ofstream is destroyed at the end of this statement, which flushes and
        // closes the file before readSeatFile opens it.
        std::ofstream(path, std::ios::trunc) << c.content;
        const auto result = stats::readSeatFile(path, true);
        EXPECT_EQ(result.status().text(), c.problem.empty() ? "" : path + ": " + c.problem) << c.content;
        // A whole-file error leaves no value to check.
        if (!c.problem.empty()) continue;
        ASSERT_TRUE(result.ok() && result.value().seats) << c.content;
        EXPECT_EQ(*result.value().seats, c.seats) << c.content;
        EXPECT_EQ(result.value().warning, c.leftOut.empty() ? "" : path + ": " + c.leftOut) << c.content;
    }
    std::ofstream(path, std::ios::trunc) << "{\"seats\": {";
    // rfind with position 0 tests only for the prefix, since the rest of the message comes from
    // the JSON parser.
    EXPECT_EQ(stats::readSeatFile(path, true).status().text().rfind(path + ": not JSON: ", 0), 0u);
    const std::string missing = (folder.path() / "none.json").string();
    // A missing required file reports the system's error text after the path.
    EXPECT_EQ(stats::readSeatFile(missing, true).status().text(), missing + ": No such file or directory");
    // With required set to false, a missing file is not an error. It just yields no seats.
    const auto absent = stats::readSeatFile(missing, false);
    EXPECT_EQ(absent.status().text(), "");
    EXPECT_TRUE(absent.ok());
    EXPECT_FALSE(absent.value().seats.has_value());
}

// Weeks are ISO weeks that start on Monday. 2027-01-03, a Sunday, still belongs to 2026-W53, and
// 2024-12-30 already belongs to 2025-W01.
TEST(StatsWeeks, IsoWeeksOfLocalTimeAcrossADaylightSavingChange) {
    for (const auto& [day, week] : std::vector<std::pair<const char*, const char*>>{{"2026-03-29", "2026-W13"},
                                                                                    {"2026-03-30", "2026-W14"},
                                                                                    {"2026-12-31", "2026-W53"},
                                                                                    {"2027-01-03", "2026-W53"},
                                                                                    {"2024-12-30", "2025-W01"},
                                                                                    {"2026-01-01", "2026-W01"}})
        EXPECT_EQ(stats::isoWeekText(*stats::parseDate(day)), week) << day;

    // The week texts above come from calendar days alone. From here the zone matters, because uses
    // are placed in weeks by local time.
    ZoneScope zone("Europe/Berlin");
    stats::LocalClock clock;
    // Wednesday 2026-03-25 to Wednesday 2026-04-01 in Berlin: 191 hours, clocks go forward on Sunday the 29th.
    // pcA from Saturday 22:00 to Sunday 04:00 local: 5 hours. pcB from Sunday 23:00 to Monday 01:00 local:
    // an hour in each week.
    const Computed computed = compute({endedUse("pcA", 1, "cad", "2026-03-28 21:00:00", "2026-03-29 02:00:00"),
                                       endedUse("pcB", 2, "cad", "2026-03-29 21:00:00", "2026-03-29 23:00:00")},
                                      "2026-03-25", "2026-04-01", clock, stats::Seats{{"cad", 1}});
    // W13 has pcA's 5 hours plus pcB's hour before local midnight, giving 6.00. W14 has pcB's hour
    // after midnight. With 1 seat, every in-use hour is at the seats.
    ASSERT_TRUE(computed.read) << computed.error;
    EXPECT_EQ(stats::weeklyCsv(computed.report),
              "week,module,sessions,clients,hours,peak_uses,p95,hours_at_seats\n"
              "2026-W13,cad,2,2,6.00,1,1,6.00\n"
              "2026-W14,cad,1,1,1.00,1,1,1.00\n");
    // The modules row: utilisation 7 / (1 seat × 191 hours) ≈ 0.0366, 7.00 hours at the seats, a
    // share of 1.0000, and 2 suggested for −1 spare.
    EXPECT_NE(stats::modulesCsv(computed.report, clock).find(",1,0.0366,7.00,1.0000,0.00,2,-1\n"), std::string::npos);

    // Weeks longer than the period (--weeks) start with the week of the first session: the history there is.
    TempFolder folder;
    const std::string path = (folder.path() / "license.db").string();
    ASSERT_TRUE(
        statstest::writeDatabase(path, {endedUse("pcA", 1, "cad", "2026-03-28 21:00:00", "2026-03-29 02:00:00"),
                                        endedUse("pcB", 2, "cad", "2026-03-29 21:00:00", "2026-03-29 23:00:00"),
                                        endedUse("pcC", 3, "cad", "2026-04-01 10:00:00", "2026-04-01 10:00:00")}));
    // Here every row is read with no range, so computeWeekly gets data from outside the period
    // too.
    stats::UsageData data;
    stats::UsageReader reader(path);
    const base::Status read = reader.read(stats::UsageReader::Rows::All, data);
    ASSERT_TRUE(read.ok()) << read.text();
    stats::Report report;
    // The period starts on 2026-02-02, but the weeks start with the week of the first session. pcA
    // starts on Saturday 2026-03-28 local, so the first week begins on Monday 2026-03-23.
    stats::computeWeekly(data,
                         stats::Period::ofDays(*stats::parseDate("2026-02-02"), *stats::parseDate("2026-04-05"), clock),
                         clock, stats::Seats{{"cad", 1}}, report);
    EXPECT_EQ(stats::formatDate(report.weekPeriod.weekFirstDays.front()), "2026-03-23");
    // pcC is a zero-length use on 2026-04-01, so W14 gains a session and a client but no hours.
    EXPECT_EQ(stats::weeklyCsv(report),
              "week,module,sessions,clients,hours,peak_uses,p95,hours_at_seats\n"
              "2026-W13,cad,2,2,6.00,1,1,6.00\n"
              "2026-W14,cad,2,2,1.00,1,1,1.00\n");
}

// Module figures pool the uses of all sites, while sitesCsv keeps one row per site and module.
TEST(StatsSites, ModulesOfSeveralSitesPoolTheirUses) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    // Site A: cad 09-11. Site B: cad 10-12, and the same client name on cam. Together cad has 2 at 10-11.
    const Computed computed = computeSites({{endedUse("pcA", 1, "cad", "2026-05-04 09:00:00", "2026-05-04 11:00:00")},
                                            {endedUse("pcB", 1, "cad", "2026-05-04 10:00:00", "2026-05-04 12:00:00"),
                                             endedUse("pcA", 2, "cam", "2026-05-04 10:00:00", "2026-05-04 10:30:00")}},
                                           "2026-05-04", "2026-05-04", clock);
    ASSERT_TRUE(computed.read) << computed.error;
    // Pooled, cad has site A's pcA (09:00–11:00) and site B's pcB (10:00–12:00), so it peaks at 2
    // at 10:00 and has 4.00 hours.
    EXPECT_EQ(stats::modulesCsv(computed.report, clock),
              std::string(kModulesHeader) +
                  "cad,2,2,4.00,2,2026-05-04 10:00:00,2,2026-05-04 10:00:00,1,2,2,2,,,,,,3,\n"
                  "cam,1,1,0.50,1,2026-05-04 10:00:00,1,2026-05-04 10:00:00,1,1,1,1,,,,,,2,\n");
    EXPECT_EQ(stats::sitesCsv(computed.report, clock),
              "site,module,sessions,clients,hours,peak_uses,peak_uses_at,p95\n"
              "A,cad,1,1,2.00,1,2026-05-04 09:00:00,1\n"
              "B,cad,1,1,2.00,1,2026-05-04 10:00:00,1\n"
              "B,cam,1,1,0.50,1,2026-05-04 10:00:00,1\n");
    EXPECT_EQ(computed.report.total.clients, 2u);  // pcA of both sites is one client name
    // At 10:00–10:30 the two cad uses and site B's cam use overlap, which makes 3 uses across all
    // modules.
    EXPECT_EQ(computed.report.total.peakUses, 3);

    struct Case {
        std::vector<std::string> dbs;
        // Expected site names in the order of dbs.
        std::vector<std::string> names;  // empty: an error
    };
    // A name before '=' is taken as given. Otherwise the expected names come from the path: the
    // folder above License, or the file's stem, with -2 and -3 added when stems clash. A '=' after
    // a slash belongs to the path. A repeated or empty explicit name is an error.
    for (const Case& c :
         std::vector<Case>{{{"/srv/north/License/license.db", "/srv/south/License/license.db"}, {"north", "south"}},
                           {{"a/usage.db", "b/usage.db", "usage=c.db"}, {"usage-2", "usage-3", "usage"}},
                           {{"hq=/x/license.db", "./odd=name.db"}, {"hq", "odd=name"}},
                           {{"hq=a.db", "hq=b.db"}, {}},
                           {{"=a.db"}, {}}}) {
        const auto sites = stats::resolveSites(c.dbs);
        const bool ok = sites.ok();
        // The message shows the first database and the status text, to tell the cases apart.
        EXPECT_EQ(ok, !c.names.empty()) << c.dbs[0] << sites.status().text();
        std::vector<std::string> names;
        if (ok)
            for (const auto& site : sites.value()) names.push_back(site.name);
        if (ok) {
            EXPECT_EQ(names, c.names);
        }
    }
}

// The read with the server indexes must give the same figures as the plain read, except for rows
// it never fetches.
TEST(StatsReader, WithTheServerIndexesReadsOnlyRowsThatCanOverlapThePeriod) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    // pcOld, pcLater and pcBad fall outside 2026-05-04. pcLong and the open pcOpen began earlier
    // and reach into it, and pcIn lies within it.
    const std::vector<Row> rows = {endedUse("pcOld", 1, "cad", "2025-01-04 08:00:00", "2025-01-04 09:00:00"),
                                   endedUse("pcLong", 2, "cad", "2026-04-01 08:00:00", "2026-05-04 09:00:00"),
                                   openUse("pcOpen", 3, "cam", "2026-01-01 08:00:00", "2026-05-04 10:00:00"),
                                   endedUse("pcIn", 4, "cad", "2026-05-04 08:30:00", "2026-05-04 09:30:00"),
                                   endedUse("pcLater", 5, "cad", "2026-06-04 08:30:00", "2026-06-04 09:30:00"),
                                   endedUse("pcBad", 6, "cad", "2026-05-03 08:30:00", "2026-05-03 07:30:00")};
    const Computed plain = compute(rows, "2026-05-04", "2026-05-04", clock);
    const Computed indexed = compute(rows, "2026-05-04", "2026-05-04", clock, {}, true);
    ASSERT_TRUE(plain.read && indexed.read) << plain.error << indexed.error;
    EXPECT_EQ(stats::modulesCsv(indexed.report, clock), stats::modulesCsv(plain.report, clock));
    EXPECT_EQ(stats::sessionsCsv(indexed.report, clock), stats::sessionsCsv(plain.report, clock));
    // pcLong, pcOpen and pcIn remain.
    EXPECT_EQ(indexed.report.sessions.size(), 3u);
    // pcBad ends before the period, so the indexed read never reaches it and it is not counted as
    // skipped. The plain read does reach it and counts it.
    EXPECT_EQ(indexed.report.skipped.endBeforeStart, 0u);  // ends before the period: never read
    EXPECT_EQ(plain.report.skipped.endBeforeStart, 1u);

    // Names that are not UTF-8 reach no CSV file as they are.
    const Computed bytes = compute({endedUse("pc\xff", 1, "m\xfe", "2026-05-04 08:00:00", "2026-05-04 09:00:00")},
                                   "2026-05-04", "2026-05-04", clock, stats::Seats{{"m\xfe", 1}});
    // Every CSV file the tool writes is checked, including weeklyCsv and sitesCsv, for the single
    // name that is not UTF-8.
    for (const std::string& csv : {stats::modulesCsv(bytes.report, clock), stats::clientsCsv(bytes.report),
                                   stats::dailyCsv(bytes.report), stats::sessionsCsv(bytes.report, clock),
                                   stats::weeklyCsv(bytes.report), stats::sitesCsv(bytes.report, clock)}) {
        // validUtf8 must leave each file unchanged, so the file is already valid UTF-8. The search
        // below requires the replacement sequence to be present, so the name has not simply
        // vanished.
        EXPECT_EQ(csv, stats::validUtf8(csv));
        EXPECT_NE(csv.find("\xEF\xBF\xBD"), std::string::npos) << csv;
    }
}

// Each case gives a pattern, a name and whether they must match. Matching is case-sensitive.
TEST(StatsGroups, GlobFormsMatchAsTheShellDoes) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // In these cases, [! and [^ both negate a class, and a backslash makes * literal. A ']' first
    // in a class and a '-' last are literal, and a lone '[' matches itself. The two-byte name
    // counts as one character for '?'. '*' may match nothing, even the whole of an empty name.
    for (const Case& c : std::vector<Case>{{"lab-*", "lab-1", true},
                                           {"lab-*", "lab", false},
                                           {"ws-0??", "ws-001", true},
                                           {"ws-0??", "ws-01", false},
                                           {"[a-c]*", "b-host", true},
                                           {"[a-c]*", "d1", false},
                                           {"[!a-c]*", "d1", true},
                                           {"[^a-c]x", "ax", false},
                                           {"\\*", "*", true},
                                           {"\\*", "a", false},
                                           {"[]]", "]", true},
                                           {"[a-]", "-", true},
                                           {"?", "\xC3\xA9", true},
                                           {"??", "\xC3\xA9", false},
                                           {"[", "[", true},
                                           {"*a*b", "xaYb", true},
                                           {"*.cad", "x.cad.bak", false},
                                           {"*", "", true},
                                           {"", "", true},
                                           {"Lab*", "lab-1", false},
                                           {"pc[0-9][0-9]", "pc42", true},
                                           {"pc[0-9][0-9]", "pc4x", false}})
        EXPECT_EQ(stats::globMatches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

// Three groups and a late one that only ever sees clients an earlier group took; cad at its 2 seats.
// cad's c(t): 08-09 1, 09-09:30 2, 09:30-10:30 3, 10:30-11:30 2, 11:30-12 1, 13-14 1. p95 3, so its busy time
// is 09:30-10:30 (10800 use-seconds); at or above its seats 09:00-11:30 (21600 use-seconds). cam: 08-08:30 1,
// 08:30-09 2. All modules: peak 3 at 08:30, p95 3, busy 08:30-09 and 09:30-10:30 (16200 use-seconds).
std::vector<Row> groupRows() {
    // Clients are chosen so that each group pattern of kGroupsFile is tested, with the figures
    // given in the comment above.
    return {endedUse("lab-1", 1, "cad", "2026-05-04 08:00:00", "2026-05-04 10:00:00"),
            endedUse("lab-2", 2, "cad", "2026-05-04 09:00:00", "2026-05-04 11:00:00"),
            endedUse("ws-001", 3, "cad", "2026-05-04 09:30:00", "2026-05-04 10:30:00"),
            endedUse("b-host", 4, "cad", "2026-05-04 10:00:00", "2026-05-04 12:00:00"),
            endedUse("zed", 5, "cad", "2026-05-04 11:00:00", "2026-05-04 11:30:00"),
            endedUse("ws-01", 6, "cad", "2026-05-04 13:00:00", "2026-05-04 14:00:00"),
            endedUse("lab-1", 7, "cam", "2026-05-04 08:00:00", "2026-05-04 09:00:00"),
            endedUse("b-host", 8, "cam", "2026-05-04 08:30:00", "2026-05-04 09:00:00")};
}

// The groups in file order are lab, ws, ac and later. A client goes to the first group that
// matches it, so lab-2 never reaches "later".
constexpr const char* kGroupsFile =
    R"({"groups": {"lab": ["lab-*"], "ws": ["ws-0??", "pcX"], "ac": ["[a-c]*"], "later": ["lab-2", "zed9"]}})";

// EXPECT instead of ASSERT lets a helper that returns a value report a bad parse. It then returns
// empty groups.
stats::ClientGroups parsedGroups(const char* text) {
    auto groups = stats::parseGroups(text);
    EXPECT_TRUE(groups.ok()) << groups.status().text();
    return groups.ok() ? groups.value() : stats::ClientGroups{};
}

// Hours shares are over each module's hours: lab's (all) 5 of the 10 total hours gives 0.5000, and
// lab's cad 4 of 8.5 gives 0.4706. cad's busy hour 09:30–10:30 holds 10800 use-seconds. lab-1's 30
// minutes plus lab-2's 60 give lab 5400, which is 0.5000 of it, and b-host's 30 minutes give ac
// 0.1667.
TEST(StatsGroups, EveryGroupFigureWorkedOutByHand) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    stats::ReportOptions options;
    options.seats = stats::Seats{{"cad", 2}};
    options.groups = parsedGroups(kGroupsFile);
    // The group figures come from the same single-site path as the other tests, with options
    // carrying both seats and groups.
    const Computed computed = computeWith({groupRows()}, "2026-05-04", "2026-05-04", clock, options);
    ASSERT_TRUE(computed.read) << computed.error;
    // File order, not name order; ws-01 is too short for ws-0?? and zed matches nothing: (none). lab-2 went to
    // lab, the first group that matches it, so "later" has no use.
    EXPECT_EQ(stats::groupsCsv(computed.report, clock),
              "group,module,sessions,clients,hours,peak_uses,peak_uses_at,p95,uses_at_module_peak,"
              "hours_share_fraction,busy_share_fraction,use_hours_at_seats,share_at_seats_fraction\n"
              "lab,(all),3,2,5.00,2,2026-05-04 08:00:00,2,2,0.5000,0.5556,,\n"
              "lab,cad,2,2,4.00,2,2026-05-04 09:00:00,2,2,0.4706,0.5000,3.00,0.5000\n"
              "lab,cam,1,1,1.00,1,2026-05-04 08:00:00,1,1,0.6667,0.5000,,\n"
              "ws,(all),1,1,1.00,1,2026-05-04 09:30:00,1,0,0.1000,0.2222,,\n"
              "ws,cad,1,1,1.00,1,2026-05-04 09:30:00,1,1,0.1176,0.3333,1.00,0.1667\n"
              "ac,(all),2,1,2.50,1,2026-05-04 08:30:00,1,1,0.2500,0.2222,,\n"
              "ac,cad,1,1,2.00,1,2026-05-04 10:00:00,1,0,0.2353,0.1667,1.50,0.2500\n"
              "ac,cam,1,1,0.50,1,2026-05-04 08:30:00,1,1,0.3333,0.5000,,\n"
              "later,(all),0,0,0.00,0,,0,0,0.0000,0.0000,,\n"
              "(none),(all),2,2,1.50,1,2026-05-04 11:00:00,1,0,0.1500,0.0000,,\n"
              "(none),cad,2,2,1.50,1,2026-05-04 11:00:00,1,0,0.1765,0.0000,0.50,0.0833\n");

    // Over the groups, each figure adds up to the module's: uses at its peak, hours, busy use, use at the seats.
    // With every module seated, the (all) rows get the total's 3 seats too.
    options.seats = stats::Seats{{"cad", 2}, {"cam", 1}};
    // Same rows and groups, now with cam seated as well, so every group row has a seat count.
    const Computed seated = computeWith({groupRows()}, "2026-05-04", "2026-05-04", clock, options);
    ASSERT_TRUE(seated.read) << seated.error;
    // For each module the sums hold uses at its peak, seconds, busy use-seconds and use-seconds at
    // the seats.
    std::map<std::string, std::array<std::int64_t, 4>> sums;
    for (const auto& g : seated.report.groups) {
        auto& sum = sums[g.module];
        sum[0] += g.usesAtModulePeak;
        sum[1] += g.seconds;
        sum[2] += g.busyUse;
        sum[3] += g.atSeatsUse;
        // This holds for the (all) rows too, since every module now has a seat count.
        EXPECT_TRUE(g.seats.has_value()) << g.group << " " << g.module;
    }
    const auto& t = seated.report.total;
    // cad's time at or above 2 seats, 09:00–11:30, holds 21600 use-seconds. Split by group that is
    // lab 3 h, ws 1 h, ac 1.5 h and none 0.5 h, which adds up to the same 6 hours.
    const std::map<std::string, std::array<std::int64_t, 4>> expected = {
        {"(all)", {t.peakUses, t.seconds, 16200, 16200}},  // c >= 3 seats: the same time as c >= p95 3
        {"cad", {3, 8 * 3600 + 1800, 10800, 21600}},
        {"cam", {2, 5400, 3600, 5400}}};  // cam at its 1 seat 08-09: 1800 at 1, 1800 at 2
    EXPECT_EQ(sums, expected);
}

// Every CSV file the tool writes: a name that a spreadsheet would run as a formula is text there, in quotes
// behind a '; other names are as they were; numbers the tool writes (a negative pid, seats_to_spare) stay
// numbers.
TEST(StatsCsv, NamesThatASpreadsheetWouldRunAsFormulasAreWrittenAsText) {
    // Each case gives a name and the exact field every CSV file must write for it.
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    struct Case {
        std::string name;
        std::string field;  // as every CSV file writes it
    };
    const std::vector<Case> cases = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1+1", "\"'+1+1\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tcmd", "\"'\tcmd\""},
        {"\rcmd", "\"'\rcmd\""},
        {"=a,b", "\"'=a,b\""},
        {"plain", "plain"},
        {"a=b-c", "a=b-c"},
        {"a,b", "\"a,b\""},
    };
    std::vector<Row> rows;
    stats::Seats seats;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Pids −1 to −10 check that a leading minus in a number the tool writes is not treated as
        // a formula.
        rows.push_back(endedUse(cases[i].name, -static_cast<int>(i) - 1, cases[i].name, "2026-05-04 08:00:00",
                                "2026-05-04 08:30:00"));
        // Each name is also a module with 1 seat, so the seat columns have values.
        seats[cases[i].name] = 1;
    }
    stats::ReportOptions options;
    options.seats = seats;
    // The group is named "=all" and its pattern "*" takes every client, so the group name itself
    // needs the same escaping.
    options.groups = parsedGroups(R"({"groups": {"=all": ["*"]}})");
    // Two sites, so that sites.csv names the module of each.
    const Computed computed = computeWith({rows, {}}, "2026-05-04", "2026-05-04", clock, options);
    ASSERT_TRUE(computed.read) << computed.error;
    const stats::Report& report = computed.report;
    const std::string modules = stats::modulesCsv(report, clock), clients = stats::clientsCsv(report),
                      daily = stats::dailyCsv(report), sessions = stats::sessionsCsv(report, clock),
                      weekly = stats::weeklyCsv(report), sites = stats::sitesCsv(report, clock),
                      groups = stats::groupsCsv(report, clock);
    const std::string group = "\"'=all\"";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& f = cases[i].field;
        // The same negative pid that was written into the row for this case.
        const std::string pid = std::to_string(-static_cast<int>(i) - 1);
        // One use of 08:00 to 08:30 against 1 seat: at the seats all its in-use time, 2 suggested, 1 short.
        EXPECT_NE(modules.find("\n" + f +
                               ",1,1,0.50,1,2026-05-04 08:00:00,1,2026-05-04 08:00:00,1,1,1,1,1,0.0208,0.50,1.0000,"
                               "0.00,2,-1\n"),
                  std::string::npos)
            << modules;
        EXPECT_NE(clients.find("\n" + f + ",1,1,0.50\n"), std::string::npos) << clients;
        EXPECT_NE(daily.find("\n2026-05-04," + f + ",1,0.50,1\n"), std::string::npos) << daily;
        EXPECT_NE(sessions.find("\n" + f + "," + f + "," + pid + ",2026-05-04 08:00:00,2026-05-04 08:30:00,0,0.50\n"),
                  std::string::npos)
            << sessions;
        // 2026-05-04 lies in ISO week 19.
        EXPECT_NE(weekly.find("\n2026-W19," + f + ",1,1,0.50,1,1,0.50\n"), std::string::npos) << weekly;
        EXPECT_NE(sites.find("\nA," + f + ",1,1,0.50,1,2026-05-04 08:00:00,1\n"), std::string::npos) << sites;
        EXPECT_NE(groups.find("\n" + group + "," + f + ",1,1,0.50,1,"), std::string::npos) << groups;
    }
    // The group's (all) row must also carry the escaped name.
    EXPECT_NE(groups.find("\n" + group + ",(all),"), std::string::npos) << groups;
}

// Each case is written to the same path and read with required set to true. A valid file must
// yield groups, and any problem must yield an error, never an empty result.
TEST(StatsGroups, GroupsFileErrorsNameTheFileAndTheProblem) {
    TempFolder folder;
    const std::string path = (folder.path() / "groups.json").string();
    struct Case {
        const char* content;
        // Expected status text after "path: ". An empty list of patterns is valid.
        std::string problem;  // empty: valid
    };
    // A group name equal to stats::kNoGroup is refused, since that name labels the clients no
    // group takes.
    const std::vector<Case> cases = {
        {R"({"groups": {"lab": ["lab-*"], "b": []}})", ""},
        {R"({"groups": {"": ["x"]}})", "a group name is empty"},
        {R"({"groups": {"lab": ["lab-*", 3]}})", "a pattern of group \"lab\" is not a string"},
        {R"({"groups": {"lab": "lab-*"}})", "the patterns of group \"lab\" are not a list"},
        {R"j({"groups": {"(none)": ["x"]}})j", "the group name (none) is taken by the clients of no group"},
        {R"({"lab": ["x"]})", "no object \"groups\" at the top level"},
        {R"([1])", "no object \"groups\" at the top level"},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::trunc) << c.content;
        const auto result = stats::readGroupFile(path, true);
        EXPECT_EQ(result.status().text(), c.problem.empty() ? "" : path + ": " + c.problem) << c.content;
        EXPECT_EQ(result.ok() && result.value().has_value(), c.problem.empty()) << c.content;
    }
    // Both an unterminated object and a repeated key are reported by the JSON parser as "not
    // JSON".
    for (const char* broken : {"{\"groups\": {", R"({"groups": {"a": ["x"], "a": ["y"]}})"}) {
        std::ofstream(path, std::ios::trunc) << broken;
        EXPECT_EQ(stats::readGroupFile(path, true).status().text().rfind(path + ": not JSON: ", 0), 0u) << broken;
    }
    const std::string missing = (folder.path() / "none.json").string();
    EXPECT_EQ(stats::readGroupFile(missing, true).status().text(), missing + ": No such file or directory");
    // With required set to false, a missing groups file is not an error. It just yields no groups.
    const auto absent = stats::readGroupFile(missing, false);
    EXPECT_TRUE(absent.ok() && !absent.value().has_value());
}

using stats::Seconds;

// For each module (and "(all)"), the count c(t) of every second of [begin, end), and per group c_g(t).
struct Counts {
    // Seconds are indexed from begin. The entry holds the number of uses counted at that second.
    std::vector<std::int64_t> all;
    // The same counts split by the group of each use's client.
    std::map<std::string, std::vector<std::int64_t>> byGroup;
};

// Whatever stands at the path, the seat and groups files are read whole only when they are small regular
// files: a FIFO never holds the tool up, a device is not read without end, a deep nesting is no crash.
TEST(StatsFiles, SeatAndGroupFilesAreReadOnlyWhenSmallRegularFiles) {
    // Each path needs a different check: the FIFO has no writer, the symlink points at an endless
    // device, the large file is valid JSON padded past 1 MiB, the deep file nests 100000 arrays,
    // and the folder is a directory.
    TempFolder folder;
    const std::string fifo = (folder.path() / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string device = (folder.path() / "zero.json").string();
    std::filesystem::create_symlink("/dev/zero", device);
    const std::string large = (folder.path() / "large.json").string();
    std::ofstream(large) << R"({"seats": {"cad": 3}, "groups": {}})" << std::string(1 << 20, ' ');
    const std::string deep = (folder.path() / "deep.json").string();
    std::ofstream(deep) << std::string(100000, '[') << std::string(100000, ']');
    struct Case {
        std::string path;
        std::string problem;
    };
    for (const Case& c : {Case{fifo, "is not a regular file"}, Case{device, "is not a regular file"},
                          Case{large, "is larger than 1 MiB"}, Case{deep, "not JSON: nested too deeply"},
                          Case{folder.path().string(), "is a directory"}}) {
        // required only excuses a missing file, so every one of these problems is an error either
        // way.
        for (const bool required : {true, false}) {
            EXPECT_EQ(stats::readSeatFile(c.path, required).status().text(), c.path + ": " + c.problem);
            EXPECT_EQ(stats::readGroupFile(c.path, required).status().text(), c.path + ": " + c.problem);
        }
    }
}

// Group figures from random uses must match a brute-force count of every second from midnight to
// noon, across four seeds.
TEST(StatsGroups, RandomDatabasesAgreeWithASecondBySecondSweep) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    const std::vector<std::string> clients = {"lab-1", "lab-2", "lab-33", "ws-001", "ws-002", "ws-01",
                                              "a1",    "b2",    "c3",     "zed",    "pcX",    "Lab-9"};
    const stats::ClientGroups groups = parsedGroups(kGroupsFile);
    // assign returns, for each client, an index into groups.groups. An index past the last group
    // stands for no group.
    auto groupOf = [&](const std::string& client) {
        const auto assigned = groups.assign({client});
        return assigned[0] < groups.groups.size() ? groups.groups[assigned[0]].name : std::string(stats::kNoGroup);
    };
    const Seconds begin = 1777852800;  // 2026-05-04 00:00:00 UTC
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 random(seed);
        // Odd seeds use one site and even seeds two, so a group's clients can spread over both
        // databases.
        std::vector<std::vector<Row>> sites(seed % 2 ? 1 : 2);  // a group spans the sites of even seeds
        struct Use {
            std::string client, module;
            Seconds start, end;
        };
        std::vector<Use> uses;
        const char* const modules[] = {"cad", "cam", "sim"};
        for (int i = 0; i < 150; ++i) {
            const std::string client = clients[random() % clients.size()];
            const std::string module = modules[random() % 3];
            // Within 08:00 to 12:00, some of zero length, many sharing their instants (whole minutes).
            const Seconds start = begin + 8 * 3600 + 60 * static_cast<Seconds>(random() % 240);
            const Seconds end = std::min<Seconds>(begin + 12 * 3600, start + 60 * static_cast<Seconds>(random() % 90));
            uses.push_back({client, module, start, end});
            auto text = [&](Seconds t) { return clock.text(t); };
            // Rows go to a random site through clock.text, so the database holds local time texts
            // of the same instants.
            sites[random() % sites.size()].push_back(endedUse(client, i, module, text(start), text(end)));
        }
        stats::ReportOptions options;
        // The seat counts sum to 9, which the sweep uses for the (all) rows.
        options.seats = stats::Seats{{"cad", 3}, {"cam", 2}, {"sim", 4}};
        options.groups = groups;
        const Computed computed = computeWith(sites, "2026-05-04", "2026-05-04", clock, options);
        ASSERT_TRUE(computed.read) << computed.error;
        const stats::Report& report = computed.report;

        constexpr Seconds kSpan = 12 * 3600;
        std::map<std::string, Counts> counts;
        // The four arrays span kSpan seconds from midnight, which covers every use because all of
        // them end by noon.
        for (const char* module : {"(all)", "cad", "cam", "sim"}) counts[module].all.assign(kSpan, 0);
        std::map<std::pair<std::string, std::string>, Seconds> hours;
        for (const Use& use : uses) {
            // Each use counts both under its module and under "(all)".
            for (const std::string& module : {use.module, std::string("(all)")}) {
                auto& ofGroup = counts[module].byGroup[groupOf(use.client)];
                // The first use of a group sizes that group's array, and later resizes do nothing.
                ofGroup.resize(kSpan, 0);
                for (Seconds t = use.start; t < use.end; ++t) {
                    ++counts[module].all[t - begin];
                    ++ofGroup[t - begin];
                }
                // hours actually holds seconds per group and module, the figure g.seconds is
                // compared with.
                hours[{groupOf(use.client), module}] += use.end - use.start;
            }
        }
        std::size_t checked = 0;
        for (const auto& g : report.groups) {
            const Counts& ofModule = counts[g.module];
            const auto& mine =
                ofModule.byGroup.count(g.group) ? ofModule.byGroup.at(g.group) : std::vector<std::int64_t>(kSpan, 0);
            // The module's p95, peak instant and seats, by the same brute force.
            std::vector<Seconds> timeAt(1, 0), groupTimeAt(1, 0);
            std::int64_t peak = 0, groupPeak = 0;
            Seconds peakAt = 0, groupPeakAt = 0;
            for (Seconds i = 0; i < kSpan; ++i) {
                const std::int64_t c = ofModule.all[i], cg = mine[i];
                if (c >= static_cast<std::int64_t>(timeAt.size())) timeAt.resize(c + 1, 0);
                if (cg >= static_cast<std::int64_t>(groupTimeAt.size())) groupTimeAt.resize(cg + 1, 0);
                ++timeAt[c];
                ++groupTimeAt[cg];
                // Strict comparison keeps the first second of the peak, which is the instant the
                // report is expected to give.
                if (c > peak) peak = c, peakAt = begin + i;
                if (cg > groupPeak) groupPeak = cg, groupPeakAt = begin + i;
            }
            // Returns the smallest count k at which the in-use seconds at counts 1..k reach 95 %
            // of all in-use seconds, and 0 when nothing is in use. For example, with 3 h at 1, 1.5
            // h at 2 and 0.5 h at 3, the sum at 2 is 450 < 475, so the result is 3.
            auto p95Of = [](const std::vector<Seconds>& at) {
                Seconds inUse = 0, below = 0;
                for (std::size_t k = 1; k < at.size(); ++k) inUse += at[k];
                for (std::size_t k = 1; k < at.size(); ++k)
                    if ((below += at[k]) * 100 >= inUse * 95) return static_cast<std::int64_t>(k);
                return std::int64_t{0};
            };
            const std::int64_t p95 = p95Of(timeAt);
            const std::int64_t seats = g.module == "(all)" ? 9 : options.seats->at(g.module);
            Seconds busy = 0, moduleBusy = 0, full = 0, moduleFull = 0;
            for (Seconds i = 0; i < kSpan; ++i) {
                const std::int64_t c = ofModule.all[i];
                // Busy seconds are those where the module's count is nonzero and at least its p95.
                // The group adds its own uses at those seconds, and the module adds all of them.
                if (c > 0 && c >= p95) busy += mine[i], moduleBusy += c;
                // At the seats means the module's count is at or above its seat count, even with
                // no one waiting.
                if (c >= seats) full += mine[i], moduleFull += c;
            }
            const std::string what = "seed " + std::to_string(seed) + " " + g.group + " " + g.module;
            EXPECT_EQ(g.peakUses, groupPeak) << what;
            // A group with no use has no peak instant to compare.
            if (groupPeak > 0) {
                EXPECT_EQ(g.peakUsesAt, groupPeakAt) << what;
            }
            EXPECT_EQ(g.p95, p95Of(groupTimeAt)) << what;
            EXPECT_EQ(g.seconds, (hours[{g.group, g.module}])) << what;
            // The group's uses at the module's first peak second. When the module is never in use,
            // this is 0.
            EXPECT_EQ(g.usesAtModulePeak, peak > 0 ? mine[peakAt - begin] : 0) << what;
            EXPECT_EQ(g.busyUse, busy) << what;
            EXPECT_EQ(g.moduleBusyUse, moduleBusy) << what;
            EXPECT_EQ(g.atSeatsUse, full) << what;
            EXPECT_EQ(g.moduleAtSeatsUse, moduleFull) << what;
            ++checked;
        }
        // Each seed must produce more than ten group rows, so the comparisons are not trivially
        // few.
        EXPECT_GT(checked, 10u);
    }
}

// Suggested seats must be the fewest whose share of in-use time at or above them stays within
// targetAtSeats.
TEST(StatsSeats, SuggestedSeatsAreTheFewestWithinTheTargetShareAtTheSeats) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    std::mt19937 random(7);
    std::vector<Row> rows;
    const Seconds begin = 1777852800;  // 2026-05-04 00:00:00 UTC
    // Per-second counts over the whole day, filled in parallel with the rows.
    std::vector<std::int64_t> count(24 * 3600, 0);
    for (int i = 0; i < 300; ++i) {
        // 300 uses of one minute up to about three hours, starting between 07:00 and 17:00 and
        // spread over 40 client names.
        const Seconds start = begin + 7 * 3600 + static_cast<Seconds>(random() % (10 * 3600));
        const Seconds end = start + 60 + static_cast<Seconds>(random() % (3 * 3600));
        rows.push_back(endedUse("pc" + std::to_string(i % 40), i, "cad", clock.text(start), clock.text(end)));
        for (Seconds t = start; t < end; ++t) ++count[t - begin];
    }
    // The sweep's time at or above each level.
    std::vector<Seconds> atLeast(1, 0);
    // atLeast[k] becomes the number of seconds with count k or more, so atLeast[1] is the in-use
    // time.
    for (const std::int64_t c : count) {
        if (c >= static_cast<std::int64_t>(atLeast.size())) atLeast.resize(c + 1, 0);
        for (std::int64_t k = 1; k <= c; ++k) ++atLeast[k];
    }
    atLeast.push_back(0);  // nobody waits at one seat more than the peak
    // targetAtSeats is in hundredths of a percent: 100, 500 and 2000 stand for 1 %, 5 % and 20 %.
    for (const std::int64_t target : {100, 500, 2000}) {
        // expected is the smallest k with atLeast[k] / atLeast[1] ≤ target / 10000. For example,
        // at 5 % with 20000 in-use seconds, k must leave at most 1000 seconds at or above it.
        std::int64_t expected = 1;
        while (atLeast[expected] * 10000 > atLeast[1] * target) ++expected;
        stats::ReportOptions options;
        options.targetAtSeats = target;
        // 30 seats is above any count here, so seats_to_spare is 30 − expected.
        options.seats = stats::Seats{{"cad", 30}};
        const Computed computed = computeWith({rows}, "2026-05-04", "2026-05-04", clock, options);
        ASSERT_TRUE(computed.read) << computed.error;
        // cad is the only module, so it is the first row.
        const auto& cad = computed.report.modules.at(0);
        EXPECT_EQ(cad.suggestedSeats, expected) << target;
        EXPECT_GT(atLeast[expected - 1] * 10000, atLeast[1] * target) << target;  // one seat fewer is too few
        // The modules row ends with the suggested seats and then 30 minus them.
        EXPECT_NE(stats::modulesCsv(computed.report, clock)
                      .find("," + std::to_string(expected) + "," + std::to_string(30 - expected) + "\n"),
                  std::string::npos);
    }
}

}  // namespace
