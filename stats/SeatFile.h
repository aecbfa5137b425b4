#pragma once

#include <optional>
#include <string>

#include "stats/Report.h"

namespace stats {

// The seat file: {"seats": {"MODULE": N, ...}}, N a positive integer; the owned seats per module, shared
// with the server's live status.
struct SeatFileResult {
    std::optional<Seats> seats;  // nothing when the file is absent and `required` was false
    std::string error;           // set (naming the file and the problem) when the file cannot be used
};

// Reads the seat file at `path`. A missing file is an error only when `required` (it was named by the user).
SeatFileResult readSeatFile(const std::string& path, bool required);

}  // namespace stats
