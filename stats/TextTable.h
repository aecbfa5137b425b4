#pragma once

#include <string>
#include <vector>

#include "stats/Report.h"

namespace stats {

// The readable table of modules with the totals below; with `byGroup`, the table of the groups' figures after.
std::string reportTable(const Report& report, LocalClock& clock, bool byGroup = false);

// The sessions open at the moment `now`, as a table: the open rows of `data` with the time since their last
// confirmation and whether that passed the server's 11-minute stale limit; a site column with several sites.
std::string openUsesTable(const UsageData& data, LocalClock& clock, Seconds now,
                          const std::vector<std::string>& siteNames);

}  // namespace stats
