#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "StatsFixture.h"
#include "stats/Arguments.h"
#include "stats/Report.h"
#include "stats/UsageReader.h"
#include "stats/Writers.h"

using statstest::endedUse;
using statstest::openUse;
using statstest::Row;
using statstest::TempFolder;

namespace {

// Sets TZ for the life of the object.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        ::unsetenv("TZ");
        ::tzset();
    }
};

struct Computed {
    stats::Report report;
    bool read = false;
    std::string error;
};

Computed compute(const std::vector<Row>& rows, const char* from, const char* to, stats::LocalClock& clock) {
    TempFolder folder;
    const std::string path = (folder.path() / "license.db").string();
    Computed result;
    if (!statstest::writeDatabase(path, rows)) return result;
    stats::UsageData data;
    stats::UsageReader reader(path);
    result.read = reader.read(stats::UsageReader::Rows::All, data);
    result.error = reader.error();
    const auto period = stats::Period::ofDays(*stats::parseDate(from), *stats::parseDate(to), clock);
    result.report = stats::computeReport(std::move(data), period, clock);
    return result;
}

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
    return {
        {"TouchingAndNested",
         "UTC",
         "2026-05-04",
         "2026-05-04",
         {endedUse("pcA", 1, "cad", "2026-05-04 08:00:00", "2026-05-04 10:00:00"),
          endedUse("pcB", 2, "cad", "2026-05-04 10:00:00", "2026-05-04 11:00:00"),
          endedUse("pcC", 3, "cad", "2026-05-04 08:30:00", "2026-05-04 09:00:00")},
         "cad,3,3,3.50,2,2026-05-04 08:30:00,2,2026-05-04 08:30:00,1,2,2,2,,,,,\n",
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
         "Draw,1,1,0.50,1,2026-05-04 10:30:00,1,2026-05-04 10:30:00,1,1,1,1,,,,,\n"
         "cam,3,2,5.50,2,2026-05-04 10:00:00,2,2026-05-04 11:30:00,1,2,2,2,,,,,\n",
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
         "cad,4,4,3.50,1,2026-03-29 00:00:00,1,2026-03-29 00:00:00,1,1,1,1,,,,,\n"
         "cam,1,1,23.00,1,2026-03-29 00:00:00,1,2026-03-29 00:00:00,1,1,1,1,,,,,\n",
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
         "cad,2,2,2.25,2,2026-05-05 00:30:00,2,2026-05-05 00:30:00,1,2,2,2,,,,,\n"
         "cam,1,1,2.00,1,2026-05-04 22:00:00,1,2026-05-04 22:00:00,1,1,1,1,,,,,\n",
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
         "\"c,a\"\"d\",1,1,0.50,1,2026-05-04 08:00:00,1,2026-05-04 08:00:00,1,1,1,1,,,,,\n"
         "cad,3,3,1.35,2,2026-05-04 08:00:00,2,2026-05-04 08:00:00,1,2,2,2,,,,,\n",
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

void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.name; }

class FixtureDatabases : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureDatabases, GiveTheFiguresWorkedOutByHand) {
    const FixtureCase& c = GetParam();
    ZoneScope zone(c.zone);
    stats::LocalClock clock;
    const Computed computed = compute(c.rows, c.from, c.to, clock);
    ASSERT_TRUE(computed.read) << computed.error;
    const stats::Report& report = computed.report;
    EXPECT_EQ(stats::modulesCsv(report, clock),
              "module,sessions,clients,hours,peak_uses,peak_uses_at,peak_clients,peak_clients_at,p50,p90,p95,p99,seats,"
              "utilisation,hours_at_seats,share_at_seats,hours_over_seats\n" +
                  c.modules);
    EXPECT_EQ(stats::clientsCsv(report), "client,sessions,modules,hours\n" + c.clients);
    EXPECT_EQ(stats::dailyCsv(report), "date,module,sessions,hours,peak_uses\n" + c.daily);
    EXPECT_EQ(stats::sessionsCsv(report, clock), "client,module,pid,start,end,open,hours\n" + c.sessions);
    EXPECT_EQ(report.skipped.badTime, c.skippedBadTime);
    EXPECT_EQ(report.skipped.endBeforeStart, c.skippedEndBeforeStart);
    const std::string summary = stats::summaryCsv(report, clock);
    EXPECT_NE(summary.find("skipped_bad_time," + std::to_string(c.skippedBadTime) + "\n"), std::string::npos);
    EXPECT_NE(summary.find("skipped_end_before_start," + std::to_string(c.skippedEndBeforeStart) + "\n"),
              std::string::npos);
    EXPECT_NE(summary.find(std::string("time_zone,") + c.zone + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stats, FixtureDatabases, ::testing::ValuesIn(fixtureCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatsReport, TotalsCountEveryModuleAndEachClientOnce) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    const Computed computed = compute(fixtureCases()[1].rows, "2026-05-04", "2026-05-04", clock);
    ASSERT_TRUE(computed.read) << computed.error;
    EXPECT_EQ(
        stats::summaryCsv(computed.report, clock),
        "key,value\nfrom,2026-05-04\nto,2026-05-04\ntime_zone,UTC\nsessions,4\nclients,2\nmodules,2\n"
        "hours,6.00\npeak_uses,3\npeak_uses_at,2026-05-04 10:30:00\npeak_clients,2\n"
        "peak_clients_at,2026-05-04 10:30:00\nskipped_bad_time,0\nskipped_end_before_start,0\nsites,1\n"
        "p50,1\np90,3\np95,3\np99,3\nseats,\nutilisation,\nhours_at_seats,\nshare_at_seats,\nhours_over_seats,\n");
}

TEST(StatsReport, HourOfWeekAveragesConcurrentUsesOverThePeriod) {
    ZoneScope zone("UTC");
    stats::LocalClock clock;
    // Two weeks from Monday; the uses lie on the first Monday only.
    const Computed computed = compute({endedUse("pcA", 1, "cad", "2026-05-04 09:00:00", "2026-05-04 10:00:00"),
                                       endedUse("pcB", 2, "cam", "2026-05-04 09:30:00", "2026-05-04 10:30:00")},
                                      "2026-05-04", "2026-05-17", clock);
    ASSERT_TRUE(computed.read) << computed.error;
    const auto& grid = computed.report.hourOfWeek;
    double sum = 0;
    for (const auto& day : grid)
        for (double value : day) sum += value;
    EXPECT_DOUBLE_EQ(grid[0][9], 0.75);   // 1.5 hours of use in two Monday 9 o'clocks
    EXPECT_DOUBLE_EQ(grid[0][10], 0.25);  // half an hour in two Monday 10 o'clocks
    EXPECT_DOUBLE_EQ(sum, 1.0);
}

TEST(StatsReport, DefaultPeriodIsTheLastThirtyDaysIncludingToday) {
    const stats::Day today = *stats::parseDate("2026-12-16");
    stats::Arguments args;
    stats::Day first = 0, last = 0;
    std::string error;
    ASSERT_TRUE(stats::resolvePeriod(args, today, first, last, error));
    EXPECT_EQ(stats::formatDate(first), "2026-11-17");
    EXPECT_EQ(stats::formatDate(last), "2026-12-16");
    args.from = *stats::parseDate("2026-12-17");
    args.to = *stats::parseDate("2026-12-16");
    EXPECT_FALSE(stats::resolvePeriod(args, today, first, last, error));
}

std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StatsReader, ReadsWithoutWritingAndWithoutWaitingForAWriter) {
    TempFolder folder;
    const std::string path = (folder.path() / "license.db").string();
    ASSERT_TRUE(
        statstest::writeDatabase(path, {endedUse("pcA", 1, "cad", "2026-05-04 08:00:00", "2026-05-04 09:00:00"),
                                        openUse("pcB", 2, "cam", "2026-05-04 08:00:00", "2026-05-04 08:30:00")}));
    const std::string before = fileBytes(path);
    stats::UsageData all;
    stats::UsageReader reader(path);
    ASSERT_TRUE(reader.read(stats::UsageReader::Rows::All, all)) << reader.error();
    EXPECT_EQ(all.sessions.size(), 2u);
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"license.db"});

    // A writer in the middle of its transaction, as the server is while it inserts: the committed rows are read
    // at once.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN IMMEDIATE; INSERT INTO LICENSE (CLIENT, PID, MODULE, NCORES, START, TIMESTAMP) "
                           "VALUES ('pcC', 3, 'cad', 1, '2026-05-04 10:00:00', '2026-05-04 10:00:00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    stats::UsageData open;
    ASSERT_TRUE(reader.read(stats::UsageReader::Rows::OpenOnly, open)) << reader.error();
    ASSERT_EQ(open.sessions.size(), 1u);
    EXPECT_EQ(open.clients[open.sessions[0].client], "pcB");
    EXPECT_TRUE(open.sessions[0].open);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
}

}  // namespace
