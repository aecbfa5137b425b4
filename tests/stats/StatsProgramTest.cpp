// tallykeep-stats as a process: its error paths, the HTML page and JSON document, and show_Statistics.sh
// started as Tallykeep starts it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "PgCluster.h"
#include "ProcessLaunch.h"
#include "StatsFixture.h"
#include "db/PgUsageTable.h"
#include "db/Sqlite.h"
#include "store/History.h"

extern char** environ;

using statstest::endedUse;
using statstest::openUse;
using statstest::TempFolder;

namespace {

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Runs a program with extra environment settings ("NAME=value", or "NAME" to remove it) and waits for it.
Result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    TempFolder capture;
    const auto outPath = capture.path() / "out", errPath = capture.path() / "err";
    std::vector<std::string> dropped, added;
    for (const auto& s : env) {
        dropped.push_back(s.substr(0, s.find('=')));
        if (s.find('=') != std::string::npos) added.push_back(s);
    }
    const pid_t pid = testsupport::spawnProgram(argv, testsupport::environmentWith(dropped, added), outPath.string(),
                                                errPath.string());
    Result result;
    if (pid > 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

Result stats(std::vector<std::string> args, const std::vector<std::string>& env = {"TZ=UTC"}) {
    args.insert(args.begin(), TALLYKEEP_STATS_PROGRAM);
    return run(args, env);
}

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(StatsProgram, UnreadableDatabasesFailWithOneLineNamingPathAndReason) {
    TempFolder folder;
    const auto missing = (folder.path() / "missing.db").string();
    const auto text = (folder.path() / "text.db").string();
    const auto other = (folder.path() / "other.db").string();
    const auto fifo = (folder.path() / "fifo.db").string();
    std::ofstream(text) << "this is not a database, only some text that is long enough to be a header\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A row no server writes: a name of a mebibyte, which is refused before it is held in memory.
    const auto junk = (folder.path() / "junk.db").string();
    ASSERT_TRUE(statstest::writeDatabase(
        junk, {endedUse(std::string(1 << 20, '\x01'), 1, "cad", "datetime('now', '-1 hour')", "datetime('now')")},
        true));
    sqlite3* db = nullptr;
    sqlite3_open(other.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE OTHER(X)", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    struct Case {
        std::string path;
        std::string reason;
    };
    for (const Case& c : {Case{missing, "No such file or directory"}, Case{text, "file is not a database"},
                          Case{other, "no table LICENSE"}, Case{folder.path().string(), "is a directory"},
                          Case{fifo, "is not a regular file"}, Case{"/dev/zero", "is not a regular file"},
                          Case{junk, "string or blob too big"}}) {
        const Result result = stats({"--db", c.path});
        EXPECT_EQ(result.exitCode, 1) << c.path;
        EXPECT_EQ(result.err, "tallykeep-stats: " + c.path + ": " + c.reason + "\n") << c.path;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(missing));  // opened read-only: never created
}

TEST(StatsProgram, BadArgumentsPrintTheProblemAndUsageWithExitCode2) {
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {{"--from", "2026-13-01"}, "option --from: '2026-13-01' is not a date YYYY-MM-DD"},
        {{"--to=2026-02-30"}, "option --to: '2026-02-30' is not a date YYYY-MM-DD"},
        {{"--from", "2026-05-05", "--to", "2026-05-04"}, "--from 2026-05-05 lies after --to 2026-05-04"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"report.html"}, "unexpected argument report.html"},
        {{"--db"}, "option --db needs a value"},
        {{"--json=yes"}, "option --json takes no value"},
        {{"--now", "--csv", "out"}, "--now takes only --db and --json"},
        {{"--now", "--by-group"}, "--now takes only --db and --json"},
        {{"--target-at-seats", "101"},
         "option --target-at-seats: '101' is not a percentage from 0 to 100 (at most two decimals)"},
        {{"--target-at-seats=2.555"},
         "option --target-at-seats: '2.555' is not a percentage from 0 to 100 (at most two decimals)"},
        {{"--target-at-seats", "5."},
         "option --target-at-seats: '5.' is not a percentage from 0 to 100 (at most two decimals)"},
        {{"--db", "/nonexistent.db", "--by-group", "--groups"}, "option --groups needs a value"},
        {{"--keep", "3"}, "--keep needs --monthly-report"},
        {{"--month", "2026-05"}, "--month needs --monthly-report"},
        {{"--monthly-report", "out", "--html", "r.html"},
         "--monthly-report takes only --keep, --month, --db, --history, --no-history, --seats, --groups and "
         "--target-at-seats"},
        {{"--monthly-report", "out", "--keep", "0"}, "option --keep: '0' is not a number of months from 1 to 1200"},
        {{"--monthly-report", "out", "--month", "2026-13"}, "option --month: '2026-13' is not a month YYYY-MM"},
        {{"--monthly-report", "out", "--month", "2026-5"}, "option --month: '2026-5' is not a month YYYY-MM"},
    };
    for (const Case& c : cases) {
        const Result result = stats(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.problem;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), "tallykeep-stats: " + c.problem);
        EXPECT_NE(result.err.find("\nUsage: tallykeep-stats"), std::string::npos) << c.problem;
        EXPECT_EQ(result.out, "");
    }
    const Result help = stats({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("half-open intervals"), std::string::npos);
    // The monthly report reads the histories as a report does: its usage names the options for them.
    const std::size_t monthly = help.out.find("tallykeep-stats --monthly-report DIR");
    ASSERT_NE(monthly, std::string::npos);
    const std::string monthlyUsage = help.out.substr(monthly, help.out.find("\n\n", monthly) - monthly);
    EXPECT_NE(monthlyUsage.find("[--history PATH | --no-history]"), std::string::npos) << monthlyUsage;
    TempFolder reports;
    const Result unread =
        stats({"--monthly-report", reports.path().string(), "--no-history", "--db", "/nonexistent.db"});
    EXPECT_EQ(unread.exitCode, 1) << unread.err;  // taken, and only the database missing
}

// The entries of a folder, sorted; a link shows as "name -> target".
std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        names.push_back(entry.is_symlink() ? name + " -> " + std::filesystem::read_symlink(entry).string() : name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string> kMonthFiles = {"clients.csv",  "daily.csv", "groups.csv",  "modules.csv", "report.html",
                                              "sessions.csv", "sites.csv", "summary.csv", "weekly.csv"};

// "2026-11" of the month `monthsBack` months before the current one, in UTC.
std::string utcMonth(int monthsBack) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    int month = utc.tm_year * 12 + utc.tm_mon - monthsBack;
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d", 1900 + month / 12, month % 12 + 1);
    return text;
}

// Without --month, the last whole month: its uses, none of this month's, into a folder named after it.
TEST(StatsMonthlyReport, WritesTheLastWholeMonthOnly) {
    const std::string thisMonth = utcMonth(0);
    TempFolder folder;
    const std::string db = (folder.path() / "license.db").string();
    ASSERT_TRUE(statstest::writeDatabase(
        db,
        {endedUse("pc1", 1, "lastmonth", "datetime('now', 'start of month', '-1 month', '+2 days')",
                  "datetime('now', 'start of month', '-1 month', '+2 days', '+3 hours')"),
         endedUse("pc1", 2, "thismonth", "datetime('now', 'start of month', '+1 second')",
                  "datetime('now', 'start of month', '+2 seconds')"),
         endedUse("pc1", 3, "earlier", "datetime('now', 'start of month', '-2 months', '+2 days')",
                  "datetime('now', 'start of month', '-2 months', '+2 days', '+1 hour')")},
        true));
    const auto reports = folder.path() / "reports";
    const Result result = stats({"--monthly-report", reports.string(), "--db", db});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    // The uses were placed by the month of the moment they were written.
    if (utcMonth(0) != thisMonth) GTEST_SKIP() << "a new month began during the test";
    const std::string month = utcMonth(1);
    EXPECT_EQ(entriesOf(reports), std::vector<std::string>{month});
    EXPECT_EQ(entriesOf(reports / month), kMonthFiles);
    const std::string modules = readFile(reports / month / "modules.csv");
    EXPECT_NE(modules.find("lastmonth"), std::string::npos) << modules;
    EXPECT_EQ(modules.find("thismonth"), std::string::npos) << modules;
    EXPECT_EQ(modules.find("earlier"), std::string::npos) << modules;
    EXPECT_NE(readFile(reports / month / "report.html").find("lastmonth"), std::string::npos);
}

// May 2026 with one use, and the folder its monthly reports go to.
class StatsMonthFolders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            statstest::writeDatabase(db, {endedUse("pc1", 1, "cad", "2026-05-04 08:00:00", "2026-05-04 10:00:00")}));
    }
    TempFolder folder;
    std::string db = (folder.path() / "license.db").string();
    std::filesystem::path reports = folder.path() / "reports";
};

// The month's folder is filled under a temporary name and appears whole: the reports folder's events show
// the temporary folder made, the earlier report of the month stepping aside, and the new one renamed into
// place, never made under its own name; what a crashed run left is cleaned away.
TEST_F(StatsMonthFolders, TheFolderAppearsWholeUnderItsName) {
    std::filesystem::create_directories(reports / "2026-05");
    std::ofstream(reports / "2026-05" / "old.csv") << "old";
    std::filesystem::create_directories(reports / ".2026-05.partial");
    std::ofstream(reports / ".2026-05.partial" / "modules.csv") << "crashed";
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, reports.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    const Result result = stats({"--monthly-report", reports.string(), "--month", "2026-05", "--db", db}, {"TZ=UTC"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const char* kind = (event->mask & IN_CREATE) ? "made " : (event->mask & IN_MOVED_FROM) ? "from " : "to ";
            events.push_back(kind + std::string(event->len > 0 ? event->name : ""));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(events, (std::vector<std::string>{"made .2026-05.partial", "from 2026-05", "to .2026-05.replaced",
                                                "from .2026-05.partial", "to 2026-05"}));
    EXPECT_EQ(entriesOf(reports), std::vector<std::string>{"2026-05"});
    EXPECT_EQ(entriesOf(reports / "2026-05"), kMonthFiles);
    EXPECT_NE(readFile(reports / "2026-05" / "modules.csv").find("cad"), std::string::npos);
    EXPECT_EQ(readFile(reports / "2026-05" / "modules.csv").find("crashed"), std::string::npos);
}

// A run that fails leaves no folder of its month, and an earlier report of the month as it was.
TEST_F(StatsMonthFolders, AFailedRunLeavesNoMonthFolder) {
    const std::vector<std::string> run = {"--monthly-report", reports.string(), "--month", "2026-05", "--db", db};
    const Result fresh = stats(run, {"TZ=UTC", "TALLYKEEP_CHART_JS=/nonexistent/chart.js"});
    EXPECT_EQ(fresh.exitCode, 1);
    EXPECT_EQ(
        fresh.err.rfind(
            "tallykeep-stats: /nonexistent/chart.js: cannot read the chart library (No such file or directory)", 0),
        0u)
        << fresh.err;
    EXPECT_TRUE(entriesOf(reports).empty());

    std::filesystem::create_directories(reports / "2026-05");
    std::ofstream(reports / "2026-05" / "old.csv") << "old";
    EXPECT_EQ(stats(run, {"TZ=UTC", "TALLYKEEP_CHART_JS=/nonexistent/chart.js"}).exitCode, 1);
    EXPECT_EQ(entriesOf(reports), std::vector<std::string>{"2026-05"});
    EXPECT_EQ(entriesOf(reports / "2026-05"), std::vector<std::string>{"old.csv"});

    // A run cut off while the earlier report stood aside: the next one puts it back first.
    std::filesystem::rename(reports / "2026-05", reports / ".2026-05.replaced");
    EXPECT_EQ(stats(run, {"TZ=UTC", "TALLYKEEP_CHART_JS=/nonexistent/chart.js"}).exitCode, 1);
    EXPECT_EQ(entriesOf(reports), std::vector<std::string>{"2026-05"});
    EXPECT_EQ(entriesOf(reports / "2026-05"), std::vector<std::string>{"old.csv"});
}

// --keep N leaves the newest N month folders; nothing else in the folder is a report of its.
TEST_F(StatsMonthFolders, KeepRemovesTheOldestMonthsOnly) {
    for (const char* month : {"2025-12", "2026-01", "2026-03"}) {
        std::filesystem::create_directories(reports / month);
        std::ofstream(reports / month / "modules.csv") << month;
    }
    for (const char* other : {"2020-13", "notes", "2019-01x"}) std::filesystem::create_directories(reports / other);
    std::ofstream(reports / "2019-02") << "a file named like a month";
    const auto outside = folder.path() / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "keep.csv") << "keep";
    std::filesystem::create_directory_symlink(outside, reports / "2019-03");

    const Result result =
        stats({"--monthly-report", reports.string(), "--month", "2026-05", "--keep", "2", "--db", db});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(entriesOf(reports), (std::vector<std::string>{"2019-01x", "2019-02", "2019-03 -> " + outside.string(),
                                                            "2020-13", "2026-03", "2026-05", "notes"}));
    EXPECT_EQ(readFile(outside / "keep.csv"), "keep");
    EXPECT_EQ(readFile(reports / "2026-03" / "modules.csv"), "2026-03");
}

class StatsOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            statstest::writeDatabase(db, {endedUse("pc<1>", 1, "cad", "2026-05-04 08:00:00", "2026-05-04 10:00:00"),
                                          endedUse("pc2", 2, "cad", "2026-05-04 09:00:00", "2026-05-04 09:30:00"),
                                          openUse("pc2", 3, "cam", "2026-05-05 07:00:00", "2026-05-05 08:00:00"),
                                          endedUse("pc2", 4, "cam", "bad", "2026-05-05 08:00:00")}));
    }
    TempFolder folder;
    std::string db = (folder.path() / "license.db").string();
    std::vector<std::string> period = {"--db", db, "--from", "2026-05-01", "--to", "2026-05-07"};
};

// A seat or groups file that is no small regular file ends the run at once with one line, before any output.
TEST_F(StatsOutputs, SeatAndGroupFilesThatCannotBeReadFailWithOneLine) {
    const auto fifo = (folder.path() / "seats.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto deep = (folder.path() / "groups.json").string();
    std::ofstream(deep) << R"({"groups": )" << std::string(100000, '[');
    struct Case {
        std::string option;
        std::string path;
        std::string reason;
    };
    for (const Case& c :
         {Case{"--seats", fifo, "is not a regular file"}, Case{"--groups", fifo, "is not a regular file"},
          Case{"--seats", "/dev/zero", "is not a regular file"},
          Case{"--groups", deep, "not JSON: nested too deeply"}}) {
        auto args = period;
        args.insert(args.end(), {c.option, c.path});
        const Result result = stats(args);
        EXPECT_EQ(result.exitCode, 1) << c.option << " " << c.path;
        EXPECT_EQ(result.err, "tallykeep-stats: " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(StatsOutputs, OutputsThatCannotBeWrittenFailWithOneLineNamingPathAndReason) {
    const auto file = folder.path() / "file";
    std::ofstream(file) << "x";
    const auto csv = folder.path() / "csv";
    std::filesystem::create_directories(csv / "modules.csv");
    struct Case {
        std::string option;
        std::filesystem::path path;   // given to the option
        std::filesystem::path named;  // in the message
        std::string reason;
    };
    for (const Case& c : {Case{"--html", folder.path(), folder.path(), "is a directory"},
                          Case{"--html", folder.path() / "none" / "r.html", folder.path() / "none" / "r.html",
                               "No such file or directory"},
                          Case{"--csv", file / "csv", file / "csv", "Not a directory"},
                          Case{"--csv", csv, csv / "modules.csv", "is a directory"}}) {
        auto args = period;
        args.insert(args.end(), {c.option, c.path.string()});
        const Result result = stats(args);
        EXPECT_EQ(result.exitCode, 1) << c.path;
        const std::string last = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
        EXPECT_EQ(last, "tallykeep-stats: " + c.named.string() + ": " + c.reason + "\n") << result.err;
    }
}

TEST_F(StatsOutputs, HtmlPageIsSelfContainedWithItsChartsAndTables) {
    const auto html = folder.path() / "report.html";
    const auto seats = folder.path() / "seats.json";
    std::ofstream(seats) << R"({"seats": {"cad": 1, "cam": 4, "sim": 2}})";
    auto args = period;
    args.insert(args.end(), {"--html", html.string(), "--seats", seats.string()});
    const Result result = stats(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err,
              "tallykeep-stats: " + db +
                  ": skipped 1 row: 1 with START or END not a YYYY-MM-DD HH:MM:SS time, 0 with END before START\n");
    std::string page = readFile(html);
    ASSERT_FALSE(page.empty());
    // The page apart from the chart library copied into it (whose licence names its web site): no address.
    const auto library = page.find("<script>/*!\n * Chart.js v3");
    ASSERT_NE(library, std::string::npos);
    std::string lower = page.substr(0, library) + page.substr(page.find("</script>", library));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("http:"), std::string::npos);
    EXPECT_EQ(lower.find("https:"), std::string::npos);
    // The chart library is copied in: no script comes from elsewhere.
    EXPECT_EQ(lower.find("<script src"), std::string::npos);
    EXPECT_EQ(lower.find("<link"), std::string::npos);
    EXPECT_EQ(lower.find("<img"), std::string::npos);
    // Each chart has its canvas and its figures (headless Chromium draws them: tests/stats/ReportPageTest.py).
    for (const char* chart : {"aria-label=\"Daily peak of concurrent uses per module\"", "data-chart=\"daily:2\"",
                              "aria-label=\"Hours of use per module\"", "data-chart=\"hours:0\"",
                              "aria-label=\"Average concurrent uses by hour of the week\"",
                              "aria-label=\"Weekly peak and p95 of concurrent uses per module\"",
                              "data-chart=\"weekly:2\"", "<script type=\"application/json\" id=\"report-data\">"})
        EXPECT_NE(page.find(chart), std::string::npos) << chart;
    EXPECT_NE(page.find("\"texts\":[\"2.50 h\""), std::string::npos);
    EXPECT_NE(page.find("2026-05-01 to 2026-05-07"), std::string::npos);
    EXPECT_NE(page.find("<td>pc&lt;1&gt;</td><td>1</td><td>1</td><td>2.00</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>cad</td><td>2</td><td>2</td><td>2.50</td><td>2</td><td>2026-05-04 09:00:00</td>"),
              std::string::npos);
    EXPECT_NE(page.find("1 with START or END not a time"), std::string::npos);
    // Every module's daily chart, the unused one with seats too, the days before the data as none; a verdict
    // from the figures for each.
    EXPECT_NE(page.find("{\"title\":\"sim  (2 seats)\",\"seats\":2,\"values\":[null,null,null,0,0,0,0]"),
              std::string::npos);
    EXPECT_NE(page.find("at seats 100.0 % of in-use time; p99 2 of 1 seat; over seats 0.50 h (peak 2)"),
              std::string::npos);
    EXPECT_NE(page.find("at seats 0.0 % of in-use time; p99 1 of 4 seats"), std::string::npos);
    EXPECT_NE(page.find("not used in the period; 0 of 2 seats"), std::string::npos);
    EXPECT_NE(page.find("<h2 id=\"weeks\">Week by week, 2026-W18 to 2026-W19</h2>"), std::string::npos);
}

TEST_F(StatsOutputs, SeveralSitesPoolTheirModulesAndSitesCsvGivesEach) {
    const std::string other = (folder.path() / "other.db").string();
    ASSERT_TRUE(
        statstest::writeDatabase(other, {endedUse("pc9", 1, "cad", "2026-05-04 09:15:00", "2026-05-04 09:45:00")}));
    const auto csv = folder.path() / "csv";
    const Result result = stats(
        {"--db", "north=" + db, "--db", other, "--from", "2026-05-01", "--to", "2026-05-07", "--csv", csv.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(readFile(csv / "modules.csv").find("\ncad,3,3,3.00,3,2026-05-04 09:15:00,"), std::string::npos)
        << readFile(csv / "modules.csv");
    EXPECT_EQ(readFile(csv / "sites.csv"),
              "site,module,sessions,clients,hours,peak_uses,peak_uses_at,p95\n"
              "north,cad,2,2,2.50,2,2026-05-04 09:00:00,2\n"
              "north,cam,1,1,1.00,1,2026-05-05 07:00:00,1\n"
              "other,cad,1,1,0.50,1,2026-05-04 09:15:00,1\n");
    EXPECT_EQ(readFile(csv / "weekly.csv"),
              "week,module,sessions,clients,hours,peak_uses,p95,hours_at_seats\n"
              "2026-W19,cad,3,3,3.00,3,3,\n"
              "2026-W19,cam,1,1,1.00,1,1,\n");

    // A seat file that cannot be used ends the run with one line naming it; an entry that is no seat count
    // is named in one line and left out, and the others are used; an unknown zone is named.
    const auto seats = folder.path() / "seats.json";
    std::ofstream(seats) << R"({"seats": [3]})";
    const Result bad = stats({"--db", db, "--seats", seats.string()});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "tallykeep-stats: " + seats.string() + ": no object \"seats\" at the top level\n");
    std::ofstream(seats, std::ios::trunc) << R"({"seats": {"cad": -1, "cam": 2}})";
    auto partly = period;
    partly.insert(partly.end(), {"--seats", seats.string(), "--json"});
    const Result used = stats(partly);
    EXPECT_EQ(used.exitCode, 0);
    EXPECT_EQ(used.err.substr(0, used.err.find('\n') + 1),
              "tallykeep-stats: " + seats.string() +
                  ": the seats of \"cad\" are not a positive integer; the other modules' seats are used\n");
    Json::Value report;
    std::istringstream in(used.out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &report, nullptr)) << used.out;
    EXPECT_EQ(report["modules"][0]["module"].asString(), "cad");
    EXPECT_TRUE(report["modules"][0]["seats"].isNull());
    EXPECT_EQ(report["modules"][1]["module"].asString(), "cam");
    EXPECT_EQ(report["modules"][1]["seats"].asInt(), 2);
    const Result zone = stats(period, {"TZ=Mars/Olympus"});
    EXPECT_EQ(zone.out.substr(0, zone.out.find('\n')),
              "Usage 2026-05-01 to 2026-05-07 (unknown time zone TZ=Mars/Olympus, times in UTC)");
}

Json::Value parsedJson(const Result& result) {
    Json::Value root;
    std::istringstream in(result.out);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) << result.out << result.err;
    return root;
}

// Ended uses of 3 to 300 days ago, one a day and an hour long, and two open ones.
std::vector<statstest::Row> usesOfTheLastYear() {
    std::vector<statstest::Row> rows;
    for (int age = 3; age <= 300; ++age) {
        const std::string ago = "datetime('now', '-" + std::to_string(age) + " days'";
        rows.push_back(
            {"pc" + std::to_string(age % 5), age, age % 2 ? "cad" : "cam", ago + ", '-1 hour')", ago + ")", ago + ")"});
    }
    rows.push_back({"pcOpen", 1, "cad", "datetime('now', '-2 days')", std::nullopt, "datetime('now')"});
    rows.push_back({"pcOpen", 2, "cam", "datetime('now', '-1 hours')", std::nullopt, "datetime('now')"});
    return rows;
}

// The retention's move on a database and its history as the server makes it, also one step stopped between
// its copy and its delete: the 52 weeks read from both are those of the untouched database.
TEST(StatsHistory, TheHistoryBesideADatabaseIsReadWithItEachUseOnce) {
    TempFolder folder, untouched;
    const std::string db = (folder.path() / "license.db").string();
    const std::string whole = (untouched.path() / "license.db").string();
    ASSERT_TRUE(statstest::writeDatabase(db, usesOfTheLastYear(), true));
    std::filesystem::copy_file(db, whole);
    {
        sqlite::Connection live(db, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(live.execute(usagetable::kCreateIndexes));
        History history(History::pathBeside(db));
        ASSERT_TRUE(history.open(db).ok());
        // Half a day less, so that a row written this second is on one side of the cutoff.
        const auto days = [&](int n) {
            sqlite::Statement ago(live.get(),
                                  ("SELECT datetime('now', '-" + std::to_string(n) + " days', '+12 hours')").c_str());
            return ago.step() == SQLITE_ROW ? std::string(ago.text(0)) : std::string();
        };
        const History::Cutoffs retention{days(100), days(1825)};
        ASSERT_TRUE(history.retain([&] { return live.get(); }, db, retention, [] { return true; }).status.ok());
        // 30 more days as a crash leaves them: in the history and still in the live table.
        History::Moved copied;
        ASSERT_TRUE(history.copyStep(live.get(), {days(70), days(1825)}, 1000, copied).ok());
        ASSERT_EQ(copied.copied, 30u);
    }
    const Result both = stats({"--db", db, "--weeks", "52", "--json"});
    const Result one = stats({"--db", whole, "--weeks", "52", "--json"});
    ASSERT_EQ(both.exitCode, 0) << both.err;
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const Json::Value fromBoth = parsedJson(both), fromOne = parsedJson(one);
    for (const char* part : {"period", "totals", "modules", "clients", "daily", "weekly", "hour_of_week"})
        EXPECT_EQ(fromBoth[part], fromOne[part]) << part;
    EXPECT_EQ(fromOne["totals"]["sessions"].asInt(), 300);

    // Left out, the history's uses are missing; named elsewhere, that file is read; a missing one is an error.
    const Result live = stats({"--db", db, "--weeks", "52", "--json", "--no-history"});
    EXPECT_EQ(parsedJson(live)["totals"]["sessions"].asInt(), 99);  // 3 to 99 days old, and the open ones
    const std::string moved = (untouched.path() / "old.db").string();
    std::filesystem::rename(History::pathBeside(db), moved);
    EXPECT_EQ(parsedJson(stats({"--db", db, "--weeks", "52", "--json"}))["totals"]["sessions"].asInt(), 99);
    const Result named = stats({"--db", db, "--history", moved, "--weeks", "52", "--json"});
    EXPECT_EQ(parsedJson(named)["totals"], fromOne["totals"]);
    const Result missing = stats({"--db", db, "--history", db + ".none", "--weeks", "52"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find(db + ".none"), std::string::npos) << missing.err;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--history", moved, "--no-history"},
          std::vector<std::string>{"--db", db, "--db", whole, "--history", moved},
          std::vector<std::string>{"--now", "--no-history"},
          // A PostgreSQL database has no history file.
          std::vector<std::string>{"--db", "postgresql://localhost/usage", "--history", moved},
          std::vector<std::string>{"--db", "site=postgresql://localhost/usage", "--history", moved}})
        EXPECT_EQ(stats(bad).exitCode, 2);
}

// A report of 52 weeks on records of the last 20 days says where its data begins.
TEST(StatsHistory, EveryOutputSaysWhatTheDataCovers) {
    TempFolder folder;
    const std::string db = (folder.path() / "license.db").string();
    ASSERT_TRUE(statstest::writeDatabase(db,
                                         {{"pcA", 1, "cad", "datetime('now', '-20 days', 'start of day', '+9 hours')",
                                           "datetime('now', '-20 days', 'start of day', '+10 hours')",
                                           "datetime('now', '-20 days', 'start of day', '+10 hours')"},
                                          {"pcB", 2, "cad", "datetime('now', '-3 days', 'start of day', '+9 hours')",
                                           "datetime('now', '-3 days', 'start of day', '+11 hours')",
                                           "datetime('now', '-3 days', 'start of day', '+11 hours')"}},
                                         true));
    sqlite::Connection read(db, SQLITE_OPEN_READONLY);
    sqlite::Statement times(read.get(), "SELECT min(START), max(END) FROM LICENSE");
    ASSERT_EQ(times.step(), SQLITE_ROW);
    const std::string from(times.text(0)), to(times.text(1));

    const Json::Value root = parsedJson(stats({"--db", db, "--weeks", "52", "--json"}));
    EXPECT_EQ(root["period"]["data_from"].asString(), from);
    EXPECT_EQ(root["period"]["data_to"].asString(), to);
    EXPECT_EQ(root["sites"][0]["data_from"].asString(), from);
    const Result table = stats({"--db", db, "--weeks", "52"});
    const std::string line = "\nData from " + from + " to " + to + "\n\n";
    EXPECT_NE(table.out.find(line), std::string::npos) << table.out;
    EXPECT_LT(table.out.find(line), table.out.find("module"));
    // A period inside the data says nothing more.
    const std::string day = from.substr(0, 10);
    EXPECT_EQ(stats({"--db", db, "--from", day, "--to", day}).out.find("Data from"), std::string::npos);

    TempFolder out;
    ASSERT_EQ(stats({"--db", db, "--weeks", "52", "--csv", out.path().string(), "--html",
                     (out.path() / "report.html").string()})
                  .exitCode,
              0);
    const std::string summary = readFile(out.path() / "summary.csv");
    EXPECT_NE(summary.find("\ndata_from," + from + "\ndata_to," + to + "\n"), std::string::npos) << summary;
    const std::string page = readFile(out.path() / "report.html");
    EXPECT_NE(page.find("Data from " + from + " to " + to), std::string::npos);
    EXPECT_NE(page.find("Before " + day + ": no data."), std::string::npos);
    EXPECT_NE(page.find("\"values\":[null,"), std::string::npos);
}

TEST_F(StatsOutputs, JsonAndTableCarryTheSameFigures) {
    auto args = period;
    args.push_back("--json");
    const Result json = stats(args);
    ASSERT_EQ(json.exitCode, 0) << json.err;
    Json::Value root;
    std::string errors;
    std::istringstream in(json.out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
    EXPECT_EQ(root["period"]["from"].asString(), "2026-05-01");
    EXPECT_EQ(root["period"]["data_from"].asString(), "2026-05-04 08:00:00");
    EXPECT_EQ(root["period"]["data_to"].asString(), "2026-05-05 08:00:00");
    EXPECT_EQ(root["time_zone"].asString(), "UTC");
    EXPECT_EQ(root["skipped"]["bad_time"].asInt(), 1);
    EXPECT_EQ(root["totals"]["sessions"].asInt(), 3);
    EXPECT_EQ(root["modules"][0]["module"].asString(), "cad");
    EXPECT_EQ(root["modules"][0]["peak_uses_at"].asString(), "2026-05-04 09:00:00");
    EXPECT_TRUE(root["modules"][1]["peak_uses_at"].isString());
    EXPECT_EQ(root["clients"][0]["client"].asString(), "pc2");  // '2' sorts before '<'
    EXPECT_EQ(root["clients"][1]["client"].asString(), "pc<1>");
    EXPECT_EQ(root["daily"].size(), 2u);
    EXPECT_DOUBLE_EQ(root["hour_of_week"]["average_uses"][0][8].asDouble(), 1.0);  // Monday 8 o'clock

    const Result table = stats(period);
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.out,
              "Usage 2026-05-01 to 2026-05-07 (UTC)\n"
              "Data from 2026-05-04 08:00:00 to 2026-05-05 08:00:00\n\n"
              "module  sessions  clients  hours  peak uses         peak uses at  p95  suggested\n"
              "cad            2        2   2.50          2  2026-05-04 09:00:00    2          3\n"
              "cam            1        1   1.00          1  2026-05-05 07:00:00    1          2\n"
              "total          3        2   3.50          2  2026-05-04 09:00:00    2\n\n"
              "Peak of distinct clients at one instant: 2 at 2026-05-04 09:00:00\n"
              "Suggested seats: the fewest with at most 5 % of in-use time at the seats.\n"
              "skipped 1 row: 1 with START or END not a YYYY-MM-DD HH:MM:SS time, 0 with END before START\n");

    const Result now = stats({"--now", "--db", db});
    ASSERT_EQ(now.exitCode, 0) << now.err;
    // Last confirmed long ago: past the stale limit, with the time since then (which grows) in hours.
    const std::string row = "pc2     cam       3  2026-05-05 07:00:00  2026-05-05 08:00:00  ";
    EXPECT_EQ(now.out.substr(0, now.out.find('\n') + 1 + row.size()),
              "client  module  pid                since       last confirmed       unconfirmed\n" + row)
        << now.out;
    EXPECT_NE(now.out.find(" stale\n1 open session, 1 stale (unconfirmed for more than 11 minutes)\n"),
              std::string::npos)
        << now.out;
}

TEST_F(StatsOutputs, GroupsInEveryOutputAndTheSuggestedSeats) {
    const auto groups = folder.path() / "groups.json";
    std::ofstream(groups) << R"({"groups": {"ones": ["pc<1>"], "twos": ["pc[2-9]"]}})";
    const auto seats = folder.path() / "seats.json";
    std::ofstream(seats) << R"({"seats": {"cad": 1, "cam": 4}})";
    const auto csv = folder.path() / "csv";
    const auto html = folder.path() / "report.html";
    auto args = period;
    args.insert(args.end(), {"--groups", groups.string(), "--seats", seats.string(), "--by-group", "--csv",
                             csv.string(), "--html", html.string(), "--target-at-seats", "20"});
    const Result table = stats(args);
    ASSERT_EQ(table.exitCode, 0) << table.err;
    // cad: 08-09 1, 09-09:30 2, 09:30-10 1: at or above 2 seats a quarter of its in-use time, above 20 %. All
    // modules have seats, 5 together, which c(t) never reaches: no time at them, so no share of it.
    EXPECT_NE(
        table.out.find("\nGroups\n\n"
                       "group  module  sessions  clients  hours  peak uses         peak uses at  p95  "
                       "at module peak  hours share  busy share  use-hours at seats  share at seats\n"
                       "ones   (all)          1        1   2.00          1  2026-05-04 08:00:00    1               "
                       "1       57.1 %      50.0 %                0.00\n"
                       "ones   cad            1        1   2.00          1  2026-05-04 08:00:00    1               "
                       "1       80.0 %      50.0 %                2.00          80.0 %\n"),
        std::string::npos)
        << table.out;
    EXPECT_NE(
        table.out.find("\ncad            2        2   2.50          2  2026-05-04 09:00:00    2          3      1"),
        std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("Suggested seats: the fewest with at most 20 % of in-use time at the seats.\n"),
              std::string::npos);
    EXPECT_NE(readFile(csv / "modules.csv").find(",0.50,3,-2\n"), std::string::npos) << readFile(csv / "modules.csv");
    EXPECT_EQ(readFile(csv / "groups.csv").substr(0, readFile(csv / "groups.csv").find('\n')),
              "group,module,sessions,clients,hours,peak_uses,peak_uses_at,p95,uses_at_module_peak,"
              "hours_share_fraction,busy_share_fraction,use_hours_at_seats,share_at_seats_fraction");
    const std::string page = readFile(html);
    EXPECT_NE(page.find("<h2 id=\"groups\">Groups</h2>"), std::string::npos);
    EXPECT_NE(page.find("aria-label=\"Busy share of each group per module\""), std::string::npos);
    EXPECT_NE(
        page.find("<th>busy share</th><th><span class=\"word\">use-hours</span> at seats</th><th>share at seats</th>"),
        std::string::npos);
    EXPECT_NE(page.find("<tr><td>cad</td><td>ones</td><td>1</td><td>1</td><td>2.00</td><td>80.0 %</td><td>1</td>"
                        "<td>2026-05-04 08:00:00</td><td>1</td><td>1</td><td>50.0 %</td><td>2.00</td><td>80.0 %</td>"
                        "</tr>"),
              std::string::npos);
    EXPECT_NE(page.find("suggested 3 seats for \u2264 20 % of in-use time at seats; 2 short"), std::string::npos);
    EXPECT_NE(page.find("suggested 2 seats for \u2264 20 % of in-use time at seats; 2 to spare"), std::string::npos);
    // The part of cad's bar beyond its 1 seat is red, though its p95 is its peak.
    EXPECT_NE(page.find("<span class=\"over\" style=\"left:50.0%;width:50.0%\"></span>"), std::string::npos);

    auto jsonArgs = period;
    jsonArgs.insert(jsonArgs.end(), {"--groups", groups.string(), "--json"});
    const Result json = stats(jsonArgs);
    ASSERT_EQ(json.exitCode, 0) << json.err;
    Json::Value root;
    std::string errors;
    std::istringstream in(json.out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
    EXPECT_EQ(root["target_at_seats_percent"].asInt(), 5);
    EXPECT_EQ(root["modules"][0]["suggested_seats"].asInt(), 3);
    EXPECT_TRUE(root["modules"][0]["seats_to_spare"].isNull());
    ASSERT_EQ(root["groups"].size(), 5u);  // ones: (all), cad; twos: (all), cad, cam
    EXPECT_EQ(root["groups"][2]["group"].asString(), "twos");
    EXPECT_EQ(root["groups"][2]["module"].asString(), "(all)");
    EXPECT_EQ(root["groups"][2]["sessions"].asInt(), 2);
    EXPECT_DOUBLE_EQ(root["groups"][2]["busy_share_fraction"].asDouble(), 0.5);
    EXPECT_DOUBLE_EQ(root["groups"][0]["hours_share_fraction"].asDouble(), 0.5714);
    // Shares are fractions under names that say so.
    const std::vector<std::pair<const Json::Value*, std::vector<std::string>>> shares = {
        {&root["totals"], {"utilisation", "share_at_seats"}},
        {&root["modules"][0], {"utilisation", "share_at_seats"}},
        {&root["groups"][0], {"hours_share", "busy_share", "share_at_seats"}}};
    for (const auto& [figures, names] : shares)
        for (const std::string& name : names) {
            EXPECT_TRUE(figures->isMember(name + "_fraction")) << name;
            EXPECT_FALSE(figures->isMember(name)) << name;
        }
    EXPECT_TRUE(root["groups"][2]["use_hours_at_seats"].isNull());
    EXPECT_FALSE(root["groups"][2].isMember("hours_at_seats"));

    // A groups file that cannot be used ends the run with one line naming it; --by-group needs one.
    std::ofstream(groups, std::ios::trunc) << R"({"groups": {"x": [1]}})";
    const Result bad = stats({"--db", db, "--groups", groups.string()});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "tallykeep-stats: " + groups.string() + ": a pattern of group \"x\" is not a string\n");
    const Result none = stats({"--db", db, "--by-group"}, {"TZ=UTC", "MORLUN_TALLYKEEP=" + folder.path().string()});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.err.substr(0, none.err.find('\n')),
              "tallykeep-stats: --by-group needs a groups file: --groups FILE, or License/groups.json in the "
              "installation folder");
}

TEST(StatsPage, ReadsAsAPersonReads) {
    TempFolder folder;
    const std::string db = (folder.path() / "license.db").string();
    ASSERT_TRUE(statstest::writeDatabase(
        db,
        {{"pc1", 1, "Draw-Pro", "datetime('now', '-3 days')", "datetime('now', '-3 days', '+1 hours')",
          "datetime('now', '-3 days', '+1 hours')"},
         {"pc2", 2, "analysis", "datetime('now', '-2 days')", "datetime('now', '-2 days', '+30 minutes')",
          "datetime('now', '-2 days', '+30 minutes')"}},
        true));
    const auto html = folder.path() / "report.html";
    const auto seats = folder.path() / "seats.json";
    std::ofstream(seats) << R"({"seats": {"analysis": 2, "Draw-Pro": 1}})";
    const Result result = stats({"--db", db, "--seats", seats.string(), "--html", html.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string page = readFile(html);
    // By name regardless of case; every share a percentage; hours as the tables write them; today left out.
    EXPECT_LT(page.find("<tr><td>analysis</td><td>2</td>"), page.find("<tr><td>Draw-Pro</td><td>1</td>"));
    EXPECT_NE(page.find("<td>1</td><td>0.1 %</td><td>1.00</td><td>100.0 %</td>"), std::string::npos);
    EXPECT_NE(page.find("\"0.50 h\""), std::string::npos);
    EXPECT_NE(page.find(" left out: the day has not ended."), std::string::npos);
}

TEST_F(StatsOutputs, WeeksWithoutFromMakeThePeriodThoseWeeks) {
    const Result result = stats({"--db", db, "--to", "2026-05-07", "--weeks", "3", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("\"period\":{\"from\":\"2026-04-20\",\"to\":\"2026-05-07\",\"data_from\":"),
              std::string::npos)
        << result.out.substr(0, 200);
}

// An installation as Tallykeep runs the script in it: <root>/License with the database and the script, and
// the program that starts the script in <root>/bin, with or without tallykeep-stats beside it.
class StatisticsScript : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root / "License");
        std::filesystem::create_directories(root / "bin");
        std::filesystem::copy_file(TALLYKEEP_STATS_SCRIPT, root / "License" / "show_Statistics.sh");
        std::filesystem::copy_file(STATS_SCRIPT_LAUNCHER, root / "bin" / "Tallykeep");
        ASSERT_TRUE(statstest::writeDatabase(
            (root / "License" / "license.db").string(),
            {{"pc1", 1, "cad", "datetime('now', '-2 hours')", "datetime('now', '-1 hours')",
              "datetime('now', '-1 hours')"},
             {"pc2", 2, "cam", "datetime('now', '-30 minutes')", std::nullopt, "datetime('now')"}},
            true));
    }
    Result runScript() {
        return run({(root / "bin" / "Tallykeep").string(), (root / "License").string()},
                   {"DISPLAY", "WAYLAND_DISPLAY", "MORLUN_TALLYKEEP", "PATH=/usr/bin:/bin"});
    }
    TempFolder folder;
    std::filesystem::path root = folder.path() / "my install";
};

TEST_F(StatisticsScript, WritesTheReportFolderBesideTheLicenseFolder) {
    std::filesystem::copy_file(TALLYKEEP_STATS_PROGRAM, root / "bin" / "tallykeep-stats");
    const Result result = runScript();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(lines(result.out), 1u) << result.out;
    const std::filesystem::path written = result.out.substr(0, result.out.size() - 1);
    EXPECT_EQ(written.parent_path(), std::filesystem::canonical(root) / "Statistics");
    for (const char* name : {"report.html", "modules.csv", "clients.csv", "daily.csv", "sessions.csv", "summary.csv"})
        EXPECT_TRUE(std::filesystem::is_regular_file(written / name)) << name;
    const std::string sessions = readFile(written / "sessions.csv");
    EXPECT_EQ(lines(sessions), 3u) << sessions;
    EXPECT_NE(sessions.find("pc2,cam,2,"), std::string::npos);
    EXPECT_NE(readFile(written / "report.html").find("data-chart=\"daily:0\""), std::string::npos);

    // A second run in the same second gets a folder of its own.
    const Result again = runScript();
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out, result.out);
}

TEST_F(StatisticsScript, UsesTheSeatFileAndEndsAFailureWithTheToolsReason) {
    std::filesystem::copy_file(TALLYKEEP_STATS_PROGRAM, root / "bin" / "tallykeep-stats");
    std::ofstream(root / "License" / "seats.json") << R"({"seats": {"cam": 3}})";
    const Result result = runScript();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::filesystem::path written = result.out.substr(0, result.out.size() - 1);
    EXPECT_NE(readFile(written / "modules.csv").find("\ncam,1,1,0.50,1,"), std::string::npos);
    EXPECT_NE(readFile(written / "modules.csv").find(",3,"), std::string::npos);
    EXPECT_NE(readFile(written / "report.html").find("Week by week"), std::string::npos);

    std::ofstream(root / "License" / "seats.json", std::ios::trunc) << "{";
    const Result failed = runScript();
    EXPECT_EQ(failed.exitCode, 1);
    const std::string last = failed.err.substr(failed.err.rfind('\n', failed.err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("show_Statistics.sh: tallykeep-stats failed: " +
                             (std::filesystem::canonical(root) / "License" / "seats.json").string() + ": not JSON",
                         0),
              0u)
        << failed.err;
}

TEST_F(StatisticsScript, FailsClearlyWhenTheToolIsMissing) {
    const Result result = runScript();
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find("show_Statistics.sh: tallykeep-stats not found"), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(root / "Statistics"));
}

// The same records in SQLite and in PostgreSQL give the same figures, byte for byte: the table, the JSON
// document and every CSV file, for one site and among SQLite sites, over a period the index of END serves
// and over one that takes the whole table. Skipped rows are told of alike.
TEST(StatsPostgres, TheSameRecordsGiveTheSameOutputsAsFromSqlite) {
    PGTEST_DATABASE(uri);
    TempFolder folder;
    const std::string sqlitePath = (folder.path() / "license.db").string();
    const std::string otherPath = (folder.path() / "other.db").string();

    // 3 000 uses of 60 clients and 8 modules over May 2026, a few still open, a few that end before they
    // start; from a fixed seed, so that every run checks the same rows.
    std::mt19937 random(20260501);
    auto text = [](std::time_t instant) {
        std::tm parts{};
        gmtime_r(&instant, &parts);
        char buffer[32];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
        return std::string(buffer);
    };
    const std::vector<std::string> modules = {"cad",
                                              "cam",
                                              "sim",
                                              "mesh",
                                              "Zo\xC3\xAB \"plot\"",
                                              "'); drop table license; --",
                                              "a,b",
                                              "\xE6\x97\xA5\xE6\x9C\xAC"};
    const std::time_t may = 1777593600;  // 2026-05-01 00:00:00 UTC
    std::vector<statstest::Row> rows;
    for (int i = 0; i < 3000; ++i) {
        const std::time_t start = may + static_cast<std::time_t>(random() % (28 * 86400));
        const std::time_t end = start + 60 + static_cast<std::time_t>(random() % (8 * 3600));
        statstest::Row row{"pc" + std::to_string(random() % 60),
                           static_cast<int>(1000 + random() % 50000),
                           modules[random() % modules.size()],
                           text(start),
                           text(end),
                           text(end)};
        if (i % 40 == 7) row.end.reset();                                // open, last confirmed at `end`
        if (i % 500 == 11) row.end = row.timestamp = text(start - 600);  // ends before it starts
        rows.push_back(row);
    }
    ASSERT_TRUE(statstest::writeDatabase(sqlitePath, rows));
    {
        // With the indexes the server makes, as both databases have them: SQLite then reads the same rows.
        sqlite::Connection connection(sqlitePath, SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(connection.execute(usagetable::kCreateIndexes)) << connection.error();
    }
    ASSERT_TRUE(
        statstest::writeDatabase(otherPath, {endedUse("pc9", 1, "cad", "2026-05-04 09:15:00", "2026-05-04 09:45:00")}));
    {
        pg::Connection connection(uri);
        ASSERT_TRUE(connection.executeScript(pgusagetable::kCreateTable).ok());
        ASSERT_TRUE(connection.executeScript(pgusagetable::kCreateIndexes).ok());
        ASSERT_TRUE(connection.executeScript("BEGIN").ok());
        for (const statstest::Row& row : rows) {
            const pg::Result inserted = connection.execute(
                "INSERT INTO license (client, pid, module, ncores, start, \"end\", timestamp) VALUES ($1, $2, $3, 1, "
                "$4, nullif($5, '')::timestamp, $6)",
                {row.client, std::to_string(row.pid), row.module, row.start, row.end.value_or(""), row.timestamp});
            ASSERT_TRUE(inserted.ok()) << inserted.error();
        }
        ASSERT_TRUE(connection.executeScript("COMMIT").ok());
    }

    // Every output of one run: standard output and error (the database named as given) and the CSV files.
    int runsMade = 0;
    auto outputs = [&](const std::vector<std::string>& dbs, const std::string& source, std::vector<std::string> args,
                       bool csvFiles) {
        const auto csv = folder.path() / ("csv" + std::to_string(++runsMade));
        for (const std::string& db : dbs) args.insert(args.begin(), {"--db", db});
        if (csvFiles) args.insert(args.end(), {"--csv", csv.string()});
        Result result = stats(args);
        for (std::size_t at; (at = result.err.find(source)) != std::string::npos;)
            result.err.replace(at, source.size(), "SOURCE");
        std::string all = "exit " + std::to_string(result.exitCode) + "\n" + result.out + "\nerr:\n" + result.err;
        if (csvFiles) {
            std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(csv), {});
            std::sort(files.begin(), files.end());
            for (const auto& file : files) all += "\n" + file.filename().string() + ":\n" + readFile(file);
        }
        return all;
    };
    struct Run {
        std::vector<std::string> args;
        bool csvFiles;
    };
    const std::vector<Run> runs = {
        {{"--from", "2026-05-10", "--to", "2026-05-20"}, false},
        {{"--from", "2026-05-10", "--to", "2026-05-20"}, true},
        {{"--from", "2026-05-10", "--to", "2026-05-20", "--json"}, true},
        {{"--to", "2026-05-31", "--weeks", "3", "--json"}, false},
        {{"--from", "2026-04-01", "--to", "2026-05-31"}, true},  // every END within: the whole table in ID order
    };
    std::size_t skippedTold = 0;
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args[0] + " " + run.args[1]);
        const std::string fromSqlite = outputs({"main=" + sqlitePath}, sqlitePath, run.args, run.csvFiles);
        EXPECT_EQ(outputs({"main=" + uri}, uri, run.args, run.csvFiles), fromSqlite);
        EXPECT_EQ(fromSqlite.rfind("exit 0\n", 0), 0u) << fromSqlite.substr(0, 2000);
        EXPECT_GT(fromSqlite.size(), 500u);
        if (fromSqlite.find("SOURCE: ") != std::string::npos) ++skippedTold;
        // Among SQLite sites, as one of them.
        EXPECT_EQ(outputs({"north=" + otherPath, "main=" + uri}, uri, run.args, run.csvFiles),
                  outputs({"north=" + otherPath, "main=" + sqlitePath}, sqlitePath, run.args, run.csvFiles));
    }
    EXPECT_GT(skippedTold, 0u);  // the rows that end before they start were among those read

    // A database that cannot be read fails in one line that names it without its password.
    const std::string unreachable =
        "postgresql://tally:s3cret@127.0.0.1:" + std::to_string(testsupport::freePort()) + "/usage";
    const Result refused = stats({"--db", unreachable});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err.rfind("tallykeep-stats: " + pg::redactedUri(unreachable) + ": connection to server at", 0),
              0u)
        << refused.err;
    EXPECT_EQ(lines(refused.err), 1u) << refused.err;
    EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;
    const std::string empty = pgtest::Cluster::shared().createDatabase();
    const Result noTable = stats({"--db", empty});
    EXPECT_EQ(noTable.exitCode, 1);
    EXPECT_EQ(noTable.err, "tallykeep-stats: " + empty + ": no table LICENSE\n");
}

}  // namespace
