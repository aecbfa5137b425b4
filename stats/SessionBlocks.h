#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stats/UsageReader.h"

namespace stats {

// The sessions of one client and module: rows [begin, end) of the sorted sessions.
struct Block {
    std::uint32_t client = 0;
    std::uint32_t module = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Sorts the sessions into the order of sessions.csv (by client, module, pid, start, end, the names numbered
// in their order), and tells where each client's sessions of each module lie, by client, then module. Many
// sessions are first moved into their (client, module) block in place, in two rounds of at most 256 buckets
// each so that the rows move through the cache in few streams, the second round on two threads; then each
// block is sorted on its own: linear but for the small blocks' sorts.
std::vector<Block> sortIntoBlocks(Sessions& rows, std::size_t clients, std::size_t modules);

}  // namespace stats
