#pragma once

#include <optional>
#include <string>
#include <vector>

#include "stats/TimeText.h"

namespace stats {

// The command line of tallykeep-stats.
struct Arguments {
    std::optional<std::string> db;  // --db PATH; the installation's database when absent
    std::optional<Day> from;        // --from YYYY-MM-DD
    std::optional<Day> to;          // --to YYYY-MM-DD
    std::optional<std::string> csvFolder;
    std::optional<std::string> htmlFile;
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

extern const char* const kUsage;

}  // namespace stats
