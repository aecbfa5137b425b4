#pragma once

#include <cstddef>
#include <functional>

namespace stats {

// Runs work(piece, worker) for every piece 0..pieces-1, each exactly once: on the calling thread alone, or,
// with `twoThreads` and more than one piece, shared with one helper thread that this call starts and joins
// before it returns. Each thread takes the next piece not yet taken, in order, so pieces given largest first
// even out; `worker` (0 or 1) tells the threads apart, for scratch space of their own. Pieces must touch
// disjoint data.
void sharePieces(std::size_t pieces, bool twoThreads, const std::function<void(std::size_t, std::size_t)>& work);

}  // namespace stats
