/*
 * Sorts session rows in place into the sessions.csv order and returns the runs that share a client
 * and module. Large inputs are first permuted into (client, module) buckets by two in-place
 * counting passes, then sorted bucket by bucket. A bucket's index rises with client and then
 * module, so the sorted buckets laid end to end give the full order.
 */
#include "stats/SessionBlocks.h"

#include <algorithm>
#include <utility>

#include "stats/WorkSharing.h"

namespace stats {
namespace {

// The order of sessions.csv: by client, module, pid, start, end.
bool sessionsCsvOrder(const Session& a, const Session& b) {
    if (a.client != b.client) return a.client < b.client;
    if (a.module != b.module) return a.module < b.module;
    if (a.pid != b.pid) return a.pid < b.pid;
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
}

// Moves rows [begin, end) into buckets 0..buckets-1 of `bucketOf` in place, in one pass to count and one to
// move (an American flag sort); the starts of the buckets, then `end`.
template <typename BucketOf>
std::vector<std::size_t> intoBuckets(Sessions& rows, std::size_t begin, std::size_t end, std::size_t buckets,
                                     BucketOf bucketOf) {
    std::vector<std::size_t> next(buckets + 1, 0);
    next[0] = begin;
    // Each row is counted in the slot after its bucket, so the prefix sums below leave next[b] at
    // bucket b's first row and next[buckets] at `end`.
    for (std::size_t i = begin; i < end; ++i) ++next[bucketOf(rows[i]) + 1];
    for (std::size_t b = 0; b < buckets; ++b) next[b + 1] += next[b];
    std::vector<std::size_t> starts = next;
    for (std::size_t b = 0; b < buckets; ++b) {
        // A row not of bucket b is swapped into the next free slot of its own bucket, again and
        // again, until a row of b comes back for slot i. A row already in place just advances
        // next[b].
        for (std::size_t i = next[b]; i < starts[b + 1]; i = next[b]) {
            Session moving = rows[i];
            for (std::size_t to = bucketOf(moving); to != b; to = bucketOf(moving)) std::swap(moving, rows[next[to]++]);
            rows[i] = moving;
            ++next[b];
        }
    }
    return starts;
}

}  // namespace

std::vector<Block> sortIntoBlocks(Sessions& rows, std::size_t clients, std::size_t modules) {
    constexpr std::size_t kBucketSortRows = 65536;
    const std::size_t buckets = clients * modules;
    if (rows.size() < kBucketSortRows || buckets > rows.size()) {
        std::sort(rows.begin(), rows.end(), sessionsCsvOrder);
    } else {
        // Assumes each client is below `clients` and each module below `modules`, so indices stay
        // under `buckets`.
        auto bucketOf = [&](const Session& row) { return std::size_t{row.client} * modules + row.module; };
        // With 1000 buckets, 999 >> 2 = 249 < 256, so shift becomes 2: the first round has 250
        // buckets, each split by its low 2 bits into 4.
        int shift = 0;
        while ((buckets - 1) >> shift >= 256) ++shift;
        const std::size_t low = std::size_t{1} << shift;
        const auto high = intoBuckets(rows, 0, rows.size(), ((buckets - 1) >> shift) + 1,
                                      [&](const Session& row) { return bucketOf(row) >> shift; });
        // The second round and the blocks' sorts touch disjoint rows.
        sharePieces(high.size() - 1, true, [&](std::size_t h, std::size_t) {
            const auto starts = intoBuckets(rows, high[h], high[h + 1], low,
                                            [&](const Session& row) { return bucketOf(row) & (low - 1); });
            for (std::size_t b = 0; b + 1 < starts.size(); ++b)
                if (starts[b + 1] - starts[b] > 1)
                    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(starts[b]),
                              rows.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]), sessionsCsvOrder);
        });
    }
    std::vector<Block> blocks;
    // Rows of one client and module are now adjacent, so each maximal run is one block; no rows
    // give no blocks.
    for (std::size_t first = 0; first < rows.size();) {
        std::size_t last = first + 1;
        while (last < rows.size() && rows[last].client == rows[first].client && rows[last].module == rows[first].module)
            ++last;
        blocks.push_back({rows[first].client, rows[first].module, first, last});
        first = last;
    }
    return blocks;
}

}  // namespace stats
