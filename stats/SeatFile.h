#pragma once

#include <optional>
#include <string>

#include "base/Status.h"
#include "stats/Report.h"

namespace stats {

// Reads the seat file at `path` ({"seats": {"MODULE": N, ...}}, N a positive integer; the owned seats per
// module, shared with the server's live status). Nothing when the file is absent and not `required` (it was
// not named by the user). The failure's text names the file and the problem: "<path>: <problem>".
base::Result<std::optional<Seats>> readSeatFile(const std::string& path, bool required);

}  // namespace stats
