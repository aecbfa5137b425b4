#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/Status.h"

namespace util {

// The owned seats per module, as the seat file License/seats.json holds them: {"seats": {"MODULE": N, ...}}
// with N a positive integer literal (3.0 and "3" are not seat counts). The status listener and
// tallykeep-stats read the same file; each says in its own words which file it was.
using SeatCounts = std::map<std::string, std::int64_t, std::less<>>;

// What a seat file gives: the seats of every module whose entry is a seat count, and the modules whose
// entries are not (in the order of their names), which are left out rather than costing the others.
struct SeatFileContent {
    SeatCounts counts;
    std::vector<std::string> leftOut;
};

// The seat counts in text. On failure the message says what is wrong with the whole of it, for people:
// "not JSON: ..." or "no object \"seats\" at the top level".
base::Result<SeatFileContent> parseSeatCounts(std::string_view text);

// The entries left out, for people, on one line: "the seats of \"cad\" are not a positive integer", or
// "the seats of \"cad\", \"draw\" and 2 more modules are not positive integers". Names are quoted as JSON
// strings, so a control character in one cannot break the line.
std::string leftOutText(const std::vector<std::string>& modules);

}  // namespace util
