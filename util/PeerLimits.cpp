/*
 * Keeps the books for a shared connection limit: a map of connections by key, a count of live
 * ones, and a live count per peer address. roomFor decides from these counts, and add, evict and
 * remove keep them in step. evict takes a connection out of the counts at once but leaves it held,
 * and remove skips the counts for an evicted one. Each connection is therefore forgotten by
 * forgetLive once.
 */
#include "util/PeerLimits.h"

#include <algorithm>

namespace util {

// A divisor of 0 is taken as 1, so peerShare never divides by zero.
PeerLimits::PeerLimits(std::size_t limit, std::size_t shareDivisor, WhenFull whenFull)
    : limit_(limit), shareDivisor_(std::max<std::size_t>(1, shareDivisor)), whenFull_(whenFull) {}

// Limit 10 with divisor 4 gives 2. Limit 3 with divisor 4 gives 0, which is raised to 1 so that
// every address may hold one connection.
std::size_t PeerLimits::peerShare() const { return std::max<std::size_t>(1, limit_ / shareDivisor_); }

PeerLimits::Room PeerLimits::roomFor(const std::string& peer) const {
    const bool evicting = whenFull_ == WhenFull::EvictSilentLongest;
    // An address at its share makes room among its own connections, never among another address's.
    if (auto found = livePerPeer_.find(peer); found != livePerPeer_.end() && found->second >= peerShare()) {
        // With TurnAway, victim stays end(), so an address at its share is refused even when it
        // holds idle connections.
        const auto victim = evicting ? silentLongest(&peer) : connections_.end();
        if (victim == connections_.end()) return {Step::Refuse};
        return {Step::Evict, victim->first};
    }
    if (live_ < limit_) return {Step::Admit};
    if (!evicting) return {Step::Refuse};
    const auto victim = silentLongest(nullptr);
    // The result is Wait rather than Refuse, because every live connection is busy and one may
    // rest or close soon.
    if (victim == connections_.end()) return {Step::Wait};
    return {Step::Evict, victim->first};
}

// Counts the newcomer live at once; add itself does not check the limit, so callers go by roomFor
// first.
void PeerLimits::add(Key key, const std::string& peer, Clock::time_point now) {
    connections_[key] = Connection{peer, now};
    ++live_;
    ++livePerPeer_[peer];
}

std::string PeerLimits::evict(Key key) {
    auto found = connections_.find(key);
    // An unknown or already evicted key gives an empty string and leaves the counts alone, so a
    // second evict never counts down twice.
    if (found == connections_.end() || found->second.evicted) return {};
    found->second.evicted = true;
    forgetLive(found->second.peer);
    return found->second.peer;
}

bool PeerLimits::heard(Key key, Clock::time_point now) {
    auto found = connections_.find(key);
    if (found == connections_.end()) return true;
    if (found->second.evicted) return false;
    // Marking it busy keeps silentLongest from choosing it until rested is called.
    found->second.busy = true;
    found->second.lastHeard = now;
    return true;
}

void PeerLimits::rested(Key key) {
    if (auto found = connections_.find(key); found != connections_.end()) found->second.busy = false;
}

void PeerLimits::remove(Key key) {
    auto found = connections_.find(key);
    if (found == connections_.end()) return;
    // An evicted connection already left the counts in evict, so only a live one is forgotten
    // here.
    if (!found->second.evicted) forgetLive(found->second.peer);
    connections_.erase(found);
}

std::map<PeerLimits::Key, PeerLimits::Connection>::const_iterator PeerLimits::silentLongest(
    const std::string* peer) const {
    auto victim = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        const Connection& candidate = it->second;
        if (candidate.busy || candidate.evicted || (peer != nullptr && candidate.peer != *peer)) continue;
        // Strict < keeps the first in key order on ties: of two connections silent since the same
        // instant, the lower key is chosen.
        if (victim == connections_.end() || candidate.lastHeard < victim->second.lastHeard) victim = it;
    }
    return victim;
}

void PeerLimits::forgetLive(const std::string& peer) {
    --live_;
    // Erasing at zero keeps the map to addresses that hold live connections, so it does not grow
    // with every address ever seen.
    if (auto found = livePerPeer_.find(peer); found != livePerPeer_.end() && --found->second == 0) {
        livePerPeer_.erase(found);
    }
}

}  // namespace util
