#pragma once

#include <cstdint>
#include <vector>

#include "stats/Period.h"

namespace stats {

// The changes of a count c(t) within a period: +1 where an interval begins, -1 where it ends, handed back in
// time order. This is the speed machinery behind every sweep; the figures see only reset, add and forEach.
//
// Dense (the net change at every second of the period) when the intervals are many against the period's
// seconds, so that nothing needs sorting; else a list of events, radix-sorted when swept. A dense net change
// is 16 bits until one would not fit (thousands of intervals beginning at one second): then all become 32
// bits. One owner, one thread; the room of one form is kept from reset to reset.
class Changes {
public:
    // Empty, for about `intervals` intervals within the instants [period.begin, period.end]. `period` must
    // outlive the use.
    void reset(const Period& period, std::size_t intervals);
    // The interval [from, to), from < to.
    void add(Seconds from, Seconds to) {
        if (!dense_) {
            events_.insert(events_.end(), {begins(from), ends(to)});
            return;
        }
        const auto begin = static_cast<std::size_t>(from - period_->begin),
                   end = static_cast<std::size_t>(to - period_->begin);
        if (!wide_ && (narrow_[begin] == INT16_MAX || narrow_[end] == INT16_MIN)) widen();
        if (wide_) {
            ++net_[begin];
            --net_[end];
        } else {
            ++narrow_[begin];
            --narrow_[end];
        }
    }
    // f(instant, net change) for every instant with a change, in time order; an instant may come with a net
    // change of 0, which no figure tells from no change. May be called again: the same changes come again.
    template <typename F>
    void forEach(F f) {
        if (dense_) {
            if (wide_)
                forEachDense(net_, f);
            else
                forEachDense(narrow_, f);
            return;
        }
        if (!sorted_) sortEvents();
        sorted_ = true;
        for (std::size_t i = 0; i < events_.size();) {
            const Seconds at = instantOf(events_[i]);
            std::int64_t net = 0;
            for (; i < events_.size() && instantOf(events_[i]) == at; ++i) net += deltaOf(events_[i]);
            f(at, net);
        }
    }
    // Gives back all room.
    void release();

private:
    // An instant at which an interval begins or ends, packed into one integer so that sorting is a plain
    // integer sort: the instant times two, plus one for a beginning.
    using Event = std::int64_t;
    static Event begins(Seconds at) { return at * 2 + 1; }
    static Event ends(Seconds at) { return at * 2; }
    static Seconds instantOf(Event event) { return event >> 1; }
    static int deltaOf(Event event) { return (event & 1) ? +1 : -1; }

    void sortEvents();
    void widen();
    template <typename Net, typename F>
    void forEachDense(const std::vector<Net>& net, F& f) {
        for (std::size_t i = 0; i < net.size(); ++i)
            if (net[i] != 0) f(period_->begin + static_cast<Seconds>(i), static_cast<std::int64_t>(net[i]));
    }

    const Period* period_ = nullptr;
    bool dense_ = false;
    bool wide_ = false;
    bool sorted_ = false;
    std::vector<std::int16_t> narrow_;  // dense: by second from period.begin
    std::vector<std::int32_t> net_;     // dense, once wide
    std::vector<Event> events_;         // sparse
    std::vector<Event> scratch_;        // sparse: room for sorting the events
};

// A session's time span, for the union of a client's sessions.
struct Span {
    Seconds start = 0;
    Seconds end = 0;
};

// Adds the union of one client's intervals to `changes`: the client counts once however many of its processes
// are open. Sorts `spans` by start first; `scratch` is room for that, reused from call to call.
void addUnion(std::vector<Span>& spans, std::vector<Span>& scratch, Changes& changes);

}  // namespace stats
