#pragma once

#include <vector>

#include "db/UsageTable.h"
#include "stats/Report.h"

namespace stats {

// The server ends open sessions that have not been confirmed for this long.
constexpr Seconds kStaleLimit = Seconds{usagetable::kStaleMinutes} * 60;

// Open sessions ordered by site, client, module, pid, since.
std::vector<const Session*> openSessions(const UsageData& data);

}  // namespace stats
