#pragma once

#include <string>
#include <vector>

#include "stats/Report.h"

namespace stats {

// The JSON document: period, zone, skipped rows, totals, modules, clients, daily, weekly and site figures,
// hour of week.
std::string reportJson(const Report& report, LocalClock& clock);

// The sessions open at the moment `now`, as JSON: the open rows of `data` with the time since their last
// confirmation and whether that passed the server's 11-minute stale limit; a site field with several sites.
std::string openUsesJson(const UsageData& data, LocalClock& clock, Seconds now,
                         const std::vector<std::string>& siteNames);

}  // namespace stats
