/*
 * Tests util::PeerLimits, which holds connections by key and peer address and answers, for a
 * newcomer, whether to admit it, evict a held connection, refuse it or wait. Each table case
 * builds a fresh instance with a limit of 4 and sets up the listed connections through add, heard,
 * rested and evict. It then checks the step and victim from roomFor. The second test follows one
 * evicted connection until it is removed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/PeerLimits.h"

namespace {

using Limits = util::PeerLimits;
using Step = Limits::Step;
using namespace std::chrono_literals;

// One connection set up before roomFor: it is added at the start, heard at start plus heard,
// marked rested unless busy, and evicted when flagged.
struct Held {
    int key;
    std::string peer;
    std::chrono::milliseconds heard;  // after the start
    bool busy = false;
    bool evicted = false;
};

// victim stays -1 where no connection is to be evicted.
struct RoomCase {
    const char* what;
    Limits::WhenFull whenFull;
    std::size_t shareDivisor;  // of a limit of 4
    std::vector<Held> held;
    std::string newcomer;
    Step step;
    int victim = -1;
};

// What a newcomer needs, for both kinds of listener: one that evicts the silent longest and one that turns
// newcomers away.
TEST(PeerLimitsTest, RoomForANewcomer) {
    constexpr auto evicting = Limits::WhenFull::EvictSilentLongest;
    constexpr auto turning = Limits::WhenFull::TurnAway;
    const std::vector<RoomCase> cases = {
        {"room left", evicting, 4, {{1, "a", 0ms}, {2, "b", 0ms}}, "c", Step::Admit},
        {"its address at its share: its own goes, not an older one of another",
         evicting,
         4,
         {{1, "b", 0ms}, {2, "a", 5ms}},
         "a",
         Step::Evict,
         2},
        {"its address at its share, all at work", evicting, 4, {{1, "b", 0ms}, {2, "a", 5ms, true}}, "a", Step::Refuse},
        {"limit reached: the silent longest at rest goes, spoken or not",
         evicting,
         4,
         {{1, "a", 0ms, true}, {2, "b", 9ms}, {3, "c", 3ms}, {4, "d", 6ms}},
         "e",
         Step::Evict,
         3},
        {"limit reached, all at work",
         evicting,
         4,
         {{1, "a", 0ms, true}, {2, "b", 0ms, true}, {3, "c", 0ms, true}, {4, "d", 0ms, true}},
         "e",
         Step::Wait},
        {"an evicted one counts no more and goes no more",
         evicting,
         4,
         {{1, "a", 0ms, false, true}, {2, "b", 0ms}, {3, "c", 0ms}, {4, "d", 0ms}},
         "a",
         Step::Admit},
        {"turning away: room left", turning, 2, {{1, "a", 0ms}, {2, "b", 0ms}}, "a", Step::Admit},
        {"turning away: its address at its share", turning, 2, {{1, "a", 0ms}, {2, "a", 0ms}}, "a", Step::Refuse},
        {"turning away: limit reached by others",
         turning,
         2,
         {{1, "a", 0ms}, {2, "a", 0ms}, {3, "b", 0ms}, {4, "b", 0ms}},
         "c",
         Step::Refuse},
    };
    // A single start time lets the heard offsets order the connections; the smallest offset is the
    // one silent longest.
    const auto start = Limits::Clock::now();
    for (const RoomCase& c : cases) {
        // The per-address share here is the limit divided by shareDivisor: 4 / 4 gives 1 and 4 / 2
        // gives 2, as the cases bear out.
        Limits limits(4, c.shareDivisor, c.whenFull);
        for (const Held& held : c.held) {
            limits.add(held.key, held.peer, start);
            ASSERT_TRUE(limits.heard(held.key, start + held.heard)) << c.what;
            // A busy connection is left unrested, which keeps it from being chosen as a victim.
            if (!held.busy) limits.rested(held.key);
            if (held.evicted) {
                EXPECT_EQ(limits.evict(held.key), held.peer) << c.what;
            }
        }
        const Limits::Room room = limits.roomFor(c.newcomer);
        EXPECT_EQ(room.step, c.step) << c.what;
        EXPECT_EQ(room.victim, c.victim) << c.what;
    }
}

// An evicted connection's request is dropped; once removed, its room is free again.
TEST(PeerLimitsTest, AnEvictedConnectionIsHeldUntilRemoved) {
    // Connection 7 is added but never heard or rested, yet a newcomer still gets Evict, so a
    // connection that was only added can be evicted.
    Limits limits(1, 1, Limits::WhenFull::EvictSilentLongest);
    const auto now = Limits::Clock::now();
    limits.add(7, "a", now);
    EXPECT_EQ(limits.roomFor("b").step, Step::Evict);
    EXPECT_EQ(limits.evict(7), "a");
    // live drops the evicted connection at once, while empty stays false until remove.
    EXPECT_EQ(limits.live(), 0u);
    EXPECT_FALSE(limits.heard(7, now));
    EXPECT_FALSE(limits.empty());
    EXPECT_EQ(limits.roomFor("b").step, Step::Admit);
    limits.remove(7);
    EXPECT_TRUE(limits.empty());
    EXPECT_TRUE(limits.heard(7, now));  // one not held is not refused
}

}  // namespace
