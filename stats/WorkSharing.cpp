/*
 * Shares numbered pieces between the caller and at most one helper thread through one atomic
 * counter.
 */
#include "stats/WorkSharing.h"

#include <atomic>
#include <thread>

namespace stats {

void sharePieces(std::size_t pieces, bool twoThreads, const std::function<void(std::size_t, std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&](std::size_t self) {
        // fetch_add gives each index to exactly one thread; indices past the count end the loop.
        for (std::size_t piece; (piece = next.fetch_add(1)) < pieces;) work(piece, self);
    };
    std::thread helper;
    if (twoThreads && pieces > 1) helper = std::thread(worker, std::size_t{1});
    worker(0);
    if (helper.joinable()) helper.join();
}

}  // namespace stats
