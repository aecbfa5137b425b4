#pragma once

#include <optional>
#include <string>
#include <vector>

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
    std::optional<Day> weeks;  // --weeks N: the weekly figures cover the N weeks up to --to
    bool json = false;
    bool now = false;
    bool help = false;
};

constexpr Day kDefaultPeriodDays = 30;
constexpr Day kMaxPeriodDays = 36600;

// False with `error` set (one line, no usage) when the arguments make no sense.
bool parseArguments(const std::vector<std::string>& args, Arguments& out, std::string& error);

// The days the report covers: --from and --to, each defaulting from the other or from `today`: the last
// 30 days including today. False with `error` set when --from lies after --to or the period is too long.
bool resolvePeriod(const Arguments& args, Day today, Day& firstDay, Day& lastDay, std::string& error);

// One database given with --db, as a site.
struct Site {
    std::string name;
    std::string path;
};

// The sites of the --db values: "NAME=PATH" when the text before the first '=' holds no '/', else a path whose
// site name is derived from it (the file name without extension, or for .../NAME/License/license.db the
// folder NAME), made unique with "-2", "-3"... False with `error` set when a name is given twice or empty.
bool resolveSites(const std::vector<std::string>& dbs, std::vector<Site>& sites, std::string& error);

extern const char* const kUsage;

}  // namespace stats
