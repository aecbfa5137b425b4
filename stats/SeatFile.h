#pragma once

#include <optional>
#include <string>

#include "base/Status.h"
#include "stats/Report.h"

namespace stats {

// What the seat file gave: its seats (nothing when there is no file), and when some entries are no seat
// count, the line that says so: "<path>: the seats of \"cad\" are not a positive integer; the other
// modules' seats are used". Those modules count as modules without seats.
struct SeatFileRead {
    std::optional<Seats> seats;
    std::string warning;  // empty when every entry is a seat count
};

// Reads the seat file at `path` ({"seats": {"MODULE": N, ...}}, N a positive integer; the owned seats per
// module, shared with the server's live status). No seats when the file is absent and not `required` (it was
// not named by the user). The failure's text names the file and the problem: "<path>: <problem>".
base::Result<SeatFileRead> readSeatFile(const std::string& path, bool required);

}  // namespace stats
