#pragma once

#include <vector>

#include "stats/Report.h"

namespace stats {

// The server ends open sessions that have not been confirmed for 11 minutes.
constexpr Seconds kStaleLimit = 11 * 60;

// Open sessions ordered by site, client, module, pid, since.
std::vector<const Session*> openSessions(const UsageData& data);

}  // namespace stats
