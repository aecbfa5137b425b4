#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/Status.h"

namespace util {

// The owned seats per module, as the seat file License/seats.json holds them: {"seats": {"MODULE": N, ...}}
// with N a positive integer literal (3.0 and "3" are not seat counts). The status listener and
// tallykeep-stats read the same file; each says in its own words which file it was.
using SeatCounts = std::map<std::string, std::int64_t, std::less<>>;

// The seat counts in text. On failure the message says what is wrong with it, for people: "not JSON: ...",
// "no object \"seats\" at the top level" or "the seats of \"MODULE\" are not a positive integer".
base::Result<SeatCounts> parseSeatCounts(std::string_view text);

}  // namespace util
