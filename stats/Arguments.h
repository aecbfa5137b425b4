#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "stats/TimeText.h"

namespace stats {

// The command line of tallykeep-stats.
struct Arguments {
    std::vector<std::string> dbs;      // each --db PATH or NAME=PATH; the installation's database when none
    std::optional<std::string> seats;  // --seats FILE; the installation's License/seats.json when absent
    std::optional<Day> from;           // --from YYYY-MM-DD
    std::optional<Day> to;             // --to YYYY-MM-DD
    std::optional<std::string> csvFolder;
    std::optional<std::string> htmlFile;
    std::optional<Day> weeks;                   // --weeks N: the weekly figures cover the N weeks up to --to
    std::optional<std::string> groups;          // --groups FILE; the installation's License/groups.json when absent
    bool byGroup = false;                       // --by-group: the table of the groups' figures too
    std::optional<std::int64_t> targetAtSeats;  // --target-at-seats PERCENT, in hundredths of a percent
    bool json = false;
    bool now = false;
    bool help = false;
    std::optional<std::string> monthlyReport;  // --monthly-report DIR: the month's folder in DIR
    std::optional<std::size_t> keep;           // --keep N: the newest N month folders stay in DIR
    std::optional<Day> month;                  // --month YYYY-MM, as its first day; else the last whole month

    std::optional<std::string> history;  // --history PATH: the history of the one database
    bool noHistory = false;              // --no-history: the live databases alone
};

constexpr Day kDefaultPeriodDays = 30;
constexpr Day kMaxPeriodDays = 36600;

// The command line; the failure says in one line (no usage) why the arguments make no sense.
base::Result<Arguments> parseArguments(const std::vector<std::string>& args);

// The first and last local day of the report's period.
struct PeriodDays {
    Day firstDay = 0;
    Day lastDay = 0;
};

// The days the report covers: --from and --to, each defaulting from the other or from `today`: the last
// 30 days including today, or with --weeks N the N weeks up to --to. A failure when --from lies after --to or
// the period is too long.
base::Result<PeriodDays> resolvePeriod(const Arguments& args, Day today);

// The first and last day of the month a monthly report covers: --month, else the last whole month before today.
PeriodDays monthlyPeriod(const Arguments& args, Day today);

// One database given with --db, as a site.
struct Site {
    std::string name;
    std::string path;
};

// The history read beside each database: --history's for the one database, none with --no-history, else
// License/license-history.db beside it when that exists (an empty path for none). A PostgreSQL database
// has none.
std::vector<std::string> historiesOf(const Arguments& args, const std::vector<Site>& sites);

// The sites of the --db values: "NAME=PATH" when the text before the first '=' holds no '/', else a path whose
// site name is derived from it (the file name without extension, or for .../NAME/License/license.db the
// folder NAME), made unique with "-2", "-3"... A failure when a name is given twice or empty.
base::Result<std::vector<Site>> resolveSites(const std::vector<std::string>& dbs);

extern const char* const kUsage;

}  // namespace stats
