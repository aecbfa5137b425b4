#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>

namespace util {

// How connections share one connection limit, so that peers holding connections never keep a working
// client out: no peer address holds more than its share of the limit (the limit divided by a divisor, at
// least one), and a newcomer that would pass a limit takes the place of the connection silent longest (by
// the time since its last received bytes, or since it was added), spoken or not, among those at rest: of
// its own address when that address is at its share, of any address when the limit is reached. A
// connection at work (its request being handled) is never chosen. A listener whose connections all have a
// short deadline of their own evicts none: a newcomer past a limit is turned away instead.
//
// It only keeps the count and decides; its owner closes what it says and guards it with its own lock.
class PeerLimits {
public:
    using Clock = std::chrono::steady_clock;
    // A connection's key, unique among those held: its descriptor number.
    using Key = int;

    enum class WhenFull { EvictSilentLongest, TurnAway };

    // What a newcomer needs before it is added.
    enum class Step {
        Admit,   // there is room
        Evict,   // evict victim first, then ask again
        Refuse,  // turn it away: its address (or, when evicting none, the limit) is at its end
        Wait,    // the limit is reached and every connection is at work: ask again once one ends or rests
    };
    struct Room {
        Step step = Step::Admit;
        Key victim = -1;  // for Evict
    };

    PeerLimits(std::size_t limit, std::size_t shareDivisor, WhenFull whenFull);

    std::size_t limit() const { return limit_; }
    // Set before the first connection is added.
    void setLimit(std::size_t limit) { limit_ = limit; }
    // The most connections one peer address holds at once.
    std::size_t peerShare() const;
    // Connections that count: added and neither evicted nor removed.
    std::size_t live() const { return live_; }
    // Connections held, evicted ones too, until they are removed.
    bool empty() const { return connections_.empty(); }

    Room roomFor(const std::string& peer) const;
    // A newcomer from peer, heard now (its accept).
    void add(Key key, const std::string& peer, Clock::time_point now);
    // From now on key no longer counts and is never chosen again; it stays held until removed, while its
    // owner closes it. Gives its peer address.
    std::string evict(Key key);
    // Bytes arrived on key now: it is at work until rested. False when it was evicted meanwhile, so that
    // its request is dropped; true for a key not held.
    bool heard(Key key, Clock::time_point now);
    // Its request was handled and it stays open: it may be chosen again.
    void rested(Key key);
    void remove(Key key);

    // Calls visit with every key held, evicted ones too.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (const auto& entry : connections_) visit(entry.first);
    }

private:
    struct Connection {
        std::string peer;
        Clock::time_point lastHeard;  // its last received bytes, or its add
        bool busy = false;            // a request is being handled
        bool evicted = false;         // no longer counts; its owner is closing it
    };

    // The connection silent longest that is at rest and not evicted, of peer only when one is given; end()
    // when none.
    std::map<Key, Connection>::const_iterator silentLongest(const std::string* peer) const;
    // One live connection of peer fewer.
    void forgetLive(const std::string& peer);

    std::size_t limit_;
    const std::size_t shareDivisor_;
    const WhenFull whenFull_;
    std::map<Key, Connection> connections_;
    std::size_t live_ = 0;
    std::unordered_map<std::string, std::size_t> livePerPeer_;
};

}  // namespace util
