// tallykeep-stats: usage figures from Tallykeep's usage database. See kUsage for the command line.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "HtmlReport.h"
#include "platform/InstallFolder.h"
#include "stats/Arguments.h"
#include "stats/CsvFiles.h"
#include "stats/Definitions.h"
#include "stats/GroupFile.h"
#include "stats/JsonReport.h"
#include "stats/MonthFolder.h"
#include "stats/Report.h"
#include "stats/SeatFile.h"
#include "stats/Text.h"
#include "stats/TextTable.h"
#include "stats/UsageReader.h"

namespace {

// Failures after the arguments parsed (files, databases, outputs) exit with 1. Bad arguments exit
// with 2 and print the usage text as well.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kMaxSites = 1000;  // Session::site is 16 bits
// The HTML page in a monthly report's folder, beside the CSV files.
constexpr const char* kMonthlyPage = "report.html";

// Prints the prefixed message and returns the status, so callers can write "return failed(...)".
int failed(const std::string& message) {
    std::cerr << "tallykeep-stats: " << message << '\n';
    return kExitFailed;
}

int badArguments(const std::string& message) {
    std::cerr << "tallykeep-stats: " << message << "\n\n" << stats::kUsage;
    return kExitUsage;
}

// The chart library copied into the HTML page: TALLYKEEP_CHART_JS when set, else the build's path.
std::string chartLibrary() {
    // An empty variable counts as unset.
    const char* path = std::getenv("TALLYKEEP_CHART_JS");
    return path && *path ? path : TALLYKEEP_CHART_JS;
}

// Writes raw bytes without checking the result; write errors surface only at the final fflush.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is skipped.
    auto parsed = stats::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok()) return badArguments(parsed.status().text());
    stats::Arguments args = std::move(parsed.value());
    // Help is handled before any file or database is read.
    if (args.help) {
        print(std::string(stats::kUsage) + "\nDefinitions:\n" + stats::kDefinitions);
        return 0;
    }
    stats::LocalClock clock;
    // In --now mode no period applies, and both days stay 0.
    stats::Day firstDay = 0, lastDay = 0;
    if (args.monthlyReport) {
        const stats::PeriodDays month = stats::monthlyPeriod(args, clock.today());
        firstDay = month.firstDay;
        lastDay = month.lastDay;
    } else if (!args.now) {
        const auto days = stats::resolvePeriod(args, clock.today());
        if (!days.ok()) return badArguments(days.status().text());
        firstDay = days.value().firstDay;
        lastDay = days.value().lastDay;
    }

    std::vector<stats::Site> sites;
    // Without --db there is a single site with an empty name, the installation's
    // License/license.db.
    if (args.dbs.empty()) {
        sites.push_back({"", platform::installationPath("License/license.db")});
    } else {
        auto resolved = stats::resolveSites(args.dbs);
        if (!resolved.ok()) return badArguments(resolved.status().text());
        sites = std::move(resolved.value());
    }
    if (sites.size() > kMaxSites) return badArguments("at most " + std::to_string(kMaxSites) + " databases");

    std::optional<stats::Seats> seats;
    if (!args.now) {
        // The third argument is true for a file named on the command line and false for the
        // installation default. A warning is printed but does not stop the run.
        const auto seatFile = args.seats ? stats::readSeatFile(*args.seats, true)
                                         : stats::readSeatFile(platform::installationPath("License/seats.json"), false);
        if (!seatFile.ok()) return failed(seatFile.status().text());
        if (!seatFile.value().warning.empty()) std::cerr << "tallykeep-stats: " << seatFile.value().warning << '\n';
        seats = seatFile.value().seats;
    }
    std::optional<stats::ClientGroups> groups;
    if (!args.now) {
        auto groupFile = args.groups ? stats::readGroupFile(*args.groups, true)
                                     : stats::readGroupFile(platform::installationPath("License/groups.json"), false);
        if (!groupFile.ok()) return failed(groupFile.status().text());
        groups = std::move(groupFile.value());
    }
    // groups stays empty in --now mode or when the read gives none.
    if (args.byGroup && !groups)
        return badArguments(
            "--by-group needs a groups file: --groups FILE, or License/groups.json in the "
            "installation folder");

    const auto period = args.now ? stats::Period{} : stats::Period::ofDays(firstDay, lastDay, clock);
    std::optional<stats::Period> weeks;
    // With --weeks the span is that many whole weeks ending at lastDay. For 4 weeks it starts on
    // the Monday three weeks before lastDay's Monday, 21 days earlier.
    if (args.weeks) weeks = stats::Period::ofDays(stats::mondayOf(lastDay) - 7 * (*args.weeks - 1), lastDay, clock);
    // Reads from the earlier of the two begins, so one read serves both the period and the weeks.
    const stats::Seconds readFrom = weeks ? std::min(weeks->begin, period.begin) : period.begin;
    stats::UsageData data;
    std::vector<std::string> paths, siteNames;
    for (const auto& site : sites) {
        paths.push_back(site.path);
        siteNames.push_back(site.name);
    }
    const auto rows = args.now ? stats::UsageReader::Rows::OpenOnly : stats::UsageReader::Rows::All;
    // --now reads only open rows, with no time range.
    const auto range = args.now ? std::nullopt : std::optional(stats::UsageReader::Range{readFrom, period.end});
    std::vector<stats::Skipped> skipped;
    if (const base::Status read = stats::readSites(paths, rows, range, data, skipped, stats::historiesOf(args, sites));
        !read)
        return failed(read.text());
    // skipped is indexed like paths, so each warning names its database.
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        if (skipped[i].total() > 0)
            std::cerr << "tallykeep-stats: " << stats::shownSource(paths[i]) << ": " << stats::skippedText(skipped[i])
                      << '\n';
    }

    if (args.now) {
        const auto now = static_cast<stats::Seconds>(std::time(nullptr));
        print(args.json ? stats::openUsesJson(data, clock, now, siteNames)
                        : stats::openUsesTable(data, clock, now, siteNames));
        return 0;
    }

    stats::Report weekly;
    // Must run before computeReport, which takes data by move.
    if (weeks) stats::computeWeekly(data, *weeks, clock, seats, weekly);
    stats::ReportOptions options;
    options.seats = std::move(seats);
    options.siteNames = std::move(siteNames);
    options.groups = std::move(groups);
    if (args.targetAtSeats) options.targetAtSeats = *args.targetAtSeats;
    stats::Report report = stats::computeReport(std::move(data), period, clock, std::move(options));
    // Only the weekly rows and their period are taken from the weekly report.
    if (weeks) {
        report.weekly = std::move(weekly.weekly);
        report.weekPeriod = std::move(weekly.weekPeriod);
    }
    if (args.monthlyReport) {
        // The folder is named from the month's first day. The HTML page is written only when the
        // CSV files succeeded.
        const base::Status written = stats::writeMonthFolder(
            *args.monthlyReport, stats::monthFolderName(firstDay), [&](const std::string& folder) {
                base::Status done = stats::writeCsvFolder(report, clock, folder);
                if (done.ok()) done = writeHtmlReport(report, clock, folder + "/" + kMonthlyPage, chartLibrary());
                return done;
            });
        if (!written.ok()) return failed(written.text());
        // Pruning runs after the new folder exists, so it counts among the kept ones. The monthly
        // mode ends here and ignores the other outputs.
        if (args.keep) {
            if (const base::Status kept = stats::keepNewestMonthFolders(*args.monthlyReport, *args.keep); !kept.ok())
                return failed(kept.text());
        }
        return 0;
    }
    if (args.csvFolder) {
        if (const base::Status written = stats::writeCsvFolder(report, clock, *args.csvFolder); !written.ok())
            return failed(written.text());
    }
    if (args.htmlFile) {
        if (const base::Status written = writeHtmlReport(report, clock, *args.htmlFile, chartLibrary()); !written.ok())
            return failed(written.text());
    }
    if (args.json) print(stats::reportJson(report, clock));
    // The table goes to the standard output unless the JSON document does.
    if (!args.json && (args.byGroup || (!args.csvFolder && !args.htmlFile)))
        print(stats::reportTable(report, clock, args.byGroup));
    // Reports output errors that print could not see, since the standard output is buffered.
    return std::fflush(stdout) == 0 ? 0 : failed(std::string("cannot write the standard output"));
}
