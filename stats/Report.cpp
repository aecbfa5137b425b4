#include "stats/Report.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <numeric>
#include <span>
#include <thread>
#include <utility>

namespace stats {
namespace {

constexpr Seconds kGridBlock = 900;  // zone offsets and their changes fall on quarter hours

// An instant at which a use begins or ends, packed into one integer so that sorting is a plain integer sort:
// the instant times two, plus one for a beginning.
using Event = std::int64_t;
Event begins(Seconds at) { return at * 2 + 1; }
Event ends(Seconds at) { return at * 2; }
Seconds instantOf(Event event) { return event >> 1; }
int deltaOf(Event event) { return (event & 1) ? +1 : -1; }

struct Peak {
    std::int64_t value = 0;
    Seconds at = 0;
};

// Rank of every name in byte order, so that sorting by rank sorts by name.
std::vector<std::uint32_t> byteOrderRanks(const std::vector<std::string>& names) {
    std::vector<std::uint32_t> order(names.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
    std::vector<std::uint32_t> rank(names.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    return rank;
}

// What a sweep records besides the peak: the highest count within each day, the time at each count over the
// period, and the same per week.
struct SweepOut {
    std::vector<std::int64_t>* dayPeaks = nullptr;
    Levels* levels = nullptr;
    std::vector<Levels>* weekLevels = nullptr;
};

// Adds the time [from, to) at `count` to the levels of the weeks it falls in; `week` is where the previous
// call left off (the sweep only moves forward).
void addToWeeks(Seconds from, Seconds to, std::int64_t count, const Period& period, std::vector<Levels>& weeks,
                std::size_t& week) {
    while (from < to && week < period.weeks()) {
        const Seconds weekEnd = period.weekStarts[week + 1];
        if (from >= weekEnd) {
            ++week;
            continue;
        }
        const Seconds until = std::min(to, weekEnd);
        weeks[week].add(count, until - from);
        from = until;
    }
}

// Sorts events of instants in [period.begin, period.end]: a radix sort of their offset from the period's
// start, in as few passes of at most 16 bits as the period's length needs (two up to three years), the bits
// shared out evenly between them (12 and 12 for a month), so that each pass scatters into few buckets.
// `scratch` is room for the passes, kept by the caller from sort to sort.
void sortEvents(std::vector<Event>& events, std::vector<Event>& scratch, const Period& period) {
    if (events.size() < 4096) {
        std::sort(events.begin(), events.end());
        return;
    }
    const Event base = ends(period.begin);
    const auto range = static_cast<std::uint64_t>(begins(period.end) - base);
    const int bits = std::max(1, static_cast<int>(std::bit_width(range)));
    const int passes = (bits + 15) / 16, digit = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << digit;
    scratch.resize(events.size());
    std::vector<std::size_t> counts(buckets);
    Event* from = events.data();
    Event* to = scratch.data();
    const std::size_t size = events.size();
    for (int pass = 0, shift = 0; pass < passes; ++pass, shift += digit) {
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < size; ++i)
            ++counts[(static_cast<std::uint64_t>(from[i] - base) >> shift) & (buckets - 1)];
        std::size_t sum = 0;
        for (auto& count : counts) sum += std::exchange(count, sum);
        for (std::size_t i = 0; i < size; ++i)
            to[counts[(static_cast<std::uint64_t>(from[i] - base) >> shift) & (buckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (passes % 2 == 1)
        std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size), events.begin());
}

// The changes of a count c(t) within a period: +1 where an interval begins, -1 where it ends. Dense (the net
// change at every second of the period) when the intervals are many against the period's seconds, so that
// nothing needs sorting; else a list of events, radix-sorted when swept. A dense net change is 16 bits until
// one would not fit (thousands of intervals beginning at one second): then all become 32 bits.
class Changes {
public:
    // Empty, for about `intervals` intervals within the instants [period.begin, period.end].
    void reset(const Period& period, std::size_t intervals) {
        period_ = &period;
        const auto seconds = static_cast<std::size_t>(period.end - period.begin) + 1;
        dense_ = seconds <= 4 * intervals;
        wide_ = false;
        sorted_ = false;
        // Memory holds the counts of one form only: what the other form held is given back. This form's room
        // is kept from module to module (the largest come first), and not faulted in afresh for each.
        if (dense_) {
            std::vector<Event>().swap(events_);
            std::vector<Event>().swap(scratch_);
            std::vector<std::int32_t>().swap(net_);
            narrow_.assign(seconds, 0);
        } else {
            std::vector<std::int16_t>().swap(narrow_);
            std::vector<std::int32_t>().swap(net_);
            events_.clear();
            events_.reserve(2 * intervals);
        }
    }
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
    // change of 0, which no figure tells from no change.
    template <typename F>
    void forEach(F f) {
        if (dense_) {
            if (wide_)
                forEachDense(net_, f);
            else
                forEachDense(narrow_, f);
            return;
        }
        if (!sorted_) sortEvents(events_, scratch_, *period_);
        sorted_ = true;
        for (std::size_t i = 0; i < events_.size();) {
            const Seconds at = instantOf(events_[i]);
            std::int64_t net = 0;
            for (; i < events_.size() && instantOf(events_[i]) == at; ++i) net += deltaOf(events_[i]);
            f(at, net);
        }
    }
    void release() {
        std::vector<std::int16_t>().swap(narrow_);
        std::vector<std::int32_t>().swap(net_);
        std::vector<Event>().swap(events_);
        std::vector<Event>().swap(scratch_);
    }

private:
    void widen() {
        net_.assign(narrow_.begin(), narrow_.end());
        std::vector<std::int16_t>().swap(narrow_);
        wide_ = true;
    }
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

// The highest number of intervals open at one instant, and the first instant it was reached. Intervals are
// half-open, so all changes at one instant are applied together before the count is looked at: one use
// ending as another begins is no overlap, and a zero-length use never counts.
Peak sweep(Changes& changes, const Period& period, const SweepOut& out) {
    Peak peak;
    std::int64_t count = 0;
    std::size_t day = 0, week = 0;
    Seconds previous = period.begin;
    const std::size_t days = period.days();
    changes.forEach([&](Seconds at, std::int64_t net) {
        if (count > 0 && at > previous) {
            if (out.levels) out.levels->add(count, at - previous);
            if (out.weekLevels) addToWeeks(previous, at, count, period, *out.weekLevels, week);
        }
        previous = at;
        std::size_t atDay = 0;
        if (out.dayPeaks) {
            atDay = period.dayIndex(at);
            auto& peaks = *out.dayPeaks;
            // The count before this instant held until the end of every earlier day, and into this one.
            for (; day < atDay && day < days; ++day) peaks[day] = std::max(peaks[day], count);
            if (atDay < days && at > period.dayStarts[atDay]) peaks[atDay] = std::max(peaks[atDay], count);
        }
        count += net;
        if (count > peak.value) peak = {count, at};
        if (out.dayPeaks && atDay < days) (*out.dayPeaks)[atDay] = std::max((*out.dayPeaks)[atDay], count);
    });
    return peak;
}

// A session's time span, for the union of a client's sessions.
struct Span {
    Seconds start = 0;
    Seconds end = 0;
};

// Sorts spans by start: a radix sort of the starts' offsets from the smallest, 11 bits a pass (two passes for
// a month), for all but a few spans. `scratch` is reused from call to call.
void sortByStart(std::vector<Span>& spans, std::vector<Span>& scratch) {
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    if (spans.size() < 128) {
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
        return;
    }
    Seconds low = spans.front().start, high = low;
    for (const Span& span : spans) {
        low = std::min(low, span.start);
        high = std::max(high, span.start);
    }
    const auto range = static_cast<std::uint64_t>(high - low);
    scratch.resize(spans.size());
    std::array<std::uint32_t, kBuckets> counts;
    Span* from = spans.data();
    Span* to = scratch.data();
    int passes = 0;
    for (int shift = 0; shift == 0 || (range >> shift) != 0; shift += kBits, ++passes) {
        counts.fill(0);
        for (std::size_t i = 0; i < spans.size(); ++i)
            ++counts[(static_cast<std::uint64_t>(from[i].start - low) >> shift) & (kBuckets - 1)];
        std::uint32_t sum = 0;
        for (auto& count : counts) sum += std::exchange(count, sum);
        for (std::size_t i = 0; i < spans.size(); ++i)
            to[counts[(static_cast<std::uint64_t>(from[i].start - low) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (passes % 2 == 1) spans.swap(scratch);
}

// Adds the union of one client's intervals to `changes`: the client counts once however many of its processes
// are open. Sorts `spans` by start first.
void addUnion(std::vector<Span>& spans, std::vector<Span>& scratch, Changes& changes) {
    sortByStart(spans, scratch);
    bool any = false;
    Seconds start = 0, end = 0;
    for (const Span& span : spans) {
        if (span.end <= span.start) continue;
        if (any && span.start <= end) {
            end = std::max(end, span.end);
            continue;
        }
        if (any) changes.add(start, end);
        any = true;
        start = span.start;
        end = span.end;
    }
    if (any) changes.add(start, end);
}

// Average concurrent uses per hour of the week: the integral of the number of open uses over each quarter
// hour of the period, gathered into the local hour of the week it begins in, divided by that hour's length.
void fillHourOfWeek(Changes& uses, const Period& period, LocalClock& clock, Report& report) {
    const Seconds span = period.end - period.begin;
    const std::size_t blocks = static_cast<std::size_t>((span + kGridBlock - 1) / kGridBlock);
    std::vector<std::int64_t> used(blocks, 0);
    auto integrate = [&](Seconds from, Seconds to, std::int64_t count) {
        if (count <= 0 || from >= to) return;
        for (auto block = static_cast<std::size_t>((from - period.begin) / kGridBlock); block < blocks; ++block) {
            const Seconds blockStart = period.begin + static_cast<Seconds>(block) * kGridBlock;
            if (blockStart >= to) break;
            used[block] += count * (std::min(to, blockStart + kGridBlock) - std::max(from, blockStart));
        }
    };
    std::int64_t count = 0;
    Seconds previous = period.begin;
    uses.forEach([&](Seconds at, std::int64_t net) {
        integrate(previous, at, count);
        count += net;
        previous = at;
    });

    std::array<std::array<double, 24>, 7> seconds{}, use{};
    for (std::size_t block = 0; block < blocks; ++block) {
        const Seconds blockStart = period.begin + static_cast<Seconds>(block) * kGridBlock;
        const int weekday = clock.weekday(blockStart), hour = clock.hour(blockStart);
        seconds[weekday][hour] += static_cast<double>(std::min(period.end, blockStart + kGridBlock) - blockStart);
        use[weekday][hour] += static_cast<double>(used[block]);
    }
    for (int d = 0; d < 7; ++d)
        for (int h = 0; h < 24; ++h) report.hourOfWeek[d][h] = seconds[d][h] > 0 ? use[d][h] / seconds[d][h] : 0.0;
}

}  // namespace

void Levels::add(std::int64_t level, Seconds duration) {
    if (level <= 0 || duration <= 0) return;
    const auto index = static_cast<std::size_t>(level);
    if (timeAt.size() <= index) timeAt.resize(index + 1, 0);
    timeAt[index] += duration;
}

Seconds Levels::inUse() const { return atLeast(1); }

Seconds Levels::atLeast(std::int64_t level) const {
    Seconds sum = 0;
    for (std::size_t k = static_cast<std::size_t>(std::max<std::int64_t>(level, 1)); k < timeAt.size(); ++k)
        sum += timeAt[k];
    return sum;
}

std::int64_t Levels::percentile(int percent) const {
    const Seconds total = inUse();
    if (total == 0) return 0;
    // Integers throughout: share >= percent % exactly, so ties at the boundary fall to the lower level.
    Seconds below = 0;
    for (std::size_t k = 1; k < timeAt.size(); ++k) {
        below += timeAt[k];
        if (below * 100 >= total * percent) return static_cast<std::int64_t>(k);
    }
    return highest();
}

std::int64_t Levels::highest() const {
    for (std::size_t k = timeAt.size(); k-- > 1;)
        if (timeAt[k] > 0) return static_cast<std::int64_t>(k);
    return 0;
}

std::string isoWeekText(Day day) {
    const Day weekday = ((day + 3) % 7 + 7) % 7;  // Monday 0; day 0 was a Thursday
    const Day thursday = day - weekday + 3;       // the ISO year is the year of the week's Thursday
    int year, month, dayOfMonth;
    civilFromDays(thursday, year, month, dayOfMonth);
    const Day week = (thursday - daysFromCivil(year, 1, 1)) / 7 + 1;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-W%02d", year, static_cast<int>(week));
    return buffer;
}

Period Period::ofDays(Day firstDay, Day lastDay, LocalClock& clock) {
    Period period;
    period.firstDay = firstDay;
    period.lastDay = lastDay;
    for (Day day = firstDay; day <= lastDay + 1; ++day) {
        period.dayStarts.push_back(clock.dayStart(day));
        const bool monday = ((day + 3) % 7 + 7) % 7 == 0;
        if (day <= lastDay && (day == firstDay || monday)) {
            period.weekStarts.push_back(period.dayStarts.back());
            period.weekFirstDays.push_back(day);
        }
    }
    period.begin = period.dayStarts.front();
    period.end = period.dayStarts.back();
    period.weekStarts.push_back(period.end);
    return period;
}

namespace {

// The index of the last start at or before the instant (0 before the first) in increasing starts about
// `step` apart: guessed from the step, then corrected, since local days (and weeks) differ in length.
std::size_t indexIn(const std::vector<Seconds>& starts, Seconds instant, Seconds step) {
    if (starts.empty() || instant < starts.front()) return 0;
    const std::size_t last = starts.size() - 1;
    auto index =
        static_cast<std::size_t>(std::min<Seconds>((instant - starts.front()) / step, static_cast<Seconds>(last)));
    while (index > 0 && starts[index] > instant) --index;
    while (index < last && starts[index + 1] <= instant) ++index;
    return index;
}

void applyLevels(UseFigures& f, const Levels& uses, const Levels& clients, std::optional<std::int64_t> seats) {
    f.inUseSeconds = uses.inUse();
    for (std::size_t i = 0; i < kPercentiles.size(); ++i) {
        f.usePercentiles[i] = uses.percentile(kPercentiles[i]);
        f.clientPercentiles[i] = clients.percentile(kPercentiles[i]);
    }
    f.seats = seats;
    if (seats) {
        f.atSeatsSeconds = uses.atLeast(*seats);
        f.overSeatsSeconds = uses.atLeast(*seats + 1);
    }
}

std::optional<std::int64_t> seatsOf(const std::optional<Seats>& seats, const std::string& module) {
    if (!seats) return std::nullopt;
    const auto it = seats->find(module);
    return it == seats->end() ? std::nullopt : std::optional<std::int64_t>(it->second);
}

// The sessions of one client and module: rows [begin, end) of the sorted sessions.
struct Group {
    std::uint32_t client = 0;
    std::uint32_t module = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Scratch space of the figures, reused from module to module.
struct Scratch {
    Changes uses, clients;
    std::vector<Span> spans, sortScratch;
    Sessions bySite;
};

// A module's daily and weekly figures, as moduleFigures finds them.
struct Detail {
    const std::string* name = nullptr;
    std::vector<DailyFigures> daily;
    std::vector<WeeklyFigures> weekly;
};

// The figures of one module from its sessions, given client by client. With `detail`, also its daily and
// weekly figures.
UseFigures moduleFigures(std::span<const std::span<const SessionRow>> clients, std::size_t sessions,
                         const Period& period, std::optional<std::int64_t> seats, Scratch& scratch, Detail* detail) {
    UseFigures figures;
    figures.sessions = sessions;
    figures.clients = clients.size();
    scratch.uses.reset(period, sessions);
    scratch.clients.reset(period, sessions);
    const std::size_t days = detail ? period.days() : 0, weeks = detail ? period.weeks() : 0;
    std::vector<std::uint64_t> daySessions(days, 0), weekSessions(weeks, 0), weekClients(weeks, 0);
    std::vector<Seconds> daySeconds(days, 0), weekSeconds(weeks, 0);
    std::vector<std::int64_t> weekLastClient(weeks, -1);
    for (const auto& ofClient : clients) {
        scratch.spans.clear();
        for (const SessionRow& row : ofClient) {
            const std::uint32_t client = row.client;
            const Seconds start = row.start, end = row.end;
            scratch.spans.push_back({start, end});
            figures.seconds += end - start;
            if (end > start) scratch.uses.add(start, end);
            if (!detail) continue;
            const Seconds lastInstant = end > start ? end - 1 : start;
            for (std::size_t d = period.dayIndex(start), to = period.dayIndex(lastInstant); d <= to && d < days; ++d) {
                ++daySessions[d];
                daySeconds[d] += std::min(end, period.dayStarts[d + 1]) - std::max(start, period.dayStarts[d]);
            }
            for (std::size_t w = period.weekIndex(start), to = period.weekIndex(lastInstant); w <= to && w < weeks;
                 ++w) {
                ++weekSessions[w];
                weekSeconds[w] += std::min(end, period.weekStarts[w + 1]) - std::max(start, period.weekStarts[w]);
                if (weekLastClient[w] != client) {
                    weekLastClient[w] = client;
                    ++weekClients[w];
                }
            }
        }
        addUnion(scratch.spans, scratch.sortScratch, scratch.clients);
    }
    std::vector<std::int64_t> dayPeaks(days, 0);
    std::vector<Levels> weekLevels(weeks);
    Levels useLevels, clientLevels;
    const Peak usePeak =
        sweep(scratch.uses, period, {detail ? &dayPeaks : nullptr, &useLevels, detail ? &weekLevels : nullptr});
    const Peak clientPeak = sweep(scratch.clients, period, {nullptr, &clientLevels, nullptr});
    figures.peakUses = usePeak.value;
    figures.peakUsesAt = usePeak.at;
    figures.peakClients = clientPeak.value;
    figures.peakClientsAt = clientPeak.at;
    applyLevels(figures, useLevels, clientLevels, seats);
    if (!detail) return figures;
    const std::string& name = *detail->name;
    for (std::size_t d = 0; d < days; ++d) {
        if (daySessions[d] == 0) continue;
        detail->daily.push_back(
            {period.firstDay + static_cast<Day>(d), name, daySessions[d], daySeconds[d], dayPeaks[d]});
    }
    for (std::size_t w = 0; w < weeks; ++w) {
        if (weekSessions[w] == 0) continue;
        const Levels& levels = weekLevels[w];
        detail->weekly.push_back({w, name, weekSessions[w], weekClients[w], weekSeconds[w], levels.highest(),
                                  levels.percentile(95), seats, seats ? levels.atLeast(*seats) : 0});
    }
    return figures;
}

// The order of sessions.csv: by client, module, pid, start, end.
bool sessionsCsvOrder(const SessionRow& a, const SessionRow& b) {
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
    for (std::size_t i = begin; i < end; ++i) ++next[bucketOf(rows[i]) + 1];
    for (std::size_t b = 0; b < buckets; ++b) next[b + 1] += next[b];
    std::vector<std::size_t> starts = next;
    for (std::size_t b = 0; b < buckets; ++b) {
        for (std::size_t i = next[b]; i < starts[b + 1]; i = next[b]) {
            SessionRow moving = rows[i];
            for (std::size_t to = bucketOf(moving); to != b; to = bucketOf(moving)) std::swap(moving, rows[next[to]++]);
            rows[i] = moving;
            ++next[b];
        }
    }
    return starts;
}

// Sorts the sessions into the order of sessions.csv, and tells where each client's sessions of each module
// lie. Many sessions are first moved into their (client, module) group in place, in two rounds of at most
// 256 buckets each so that the rows move through the cache in few streams; then each group is sorted on its
// own: linear but for the small groups' sorts.
std::vector<Group> sortIntoGroups(Sessions& rows, std::size_t clients, std::size_t modules) {
    constexpr std::size_t kGroupSortRows = 65536;
    const std::size_t buckets = clients * modules;
    if (rows.size() < kGroupSortRows || buckets > rows.size()) {
        std::sort(rows.begin(), rows.end(), sessionsCsvOrder);
    } else {
        auto bucketOf = [&](const SessionRow& row) { return std::size_t{row.client} * modules + row.module; };
        int shift = 0;
        while ((buckets - 1) >> shift >= 256) ++shift;
        const std::size_t low = std::size_t{1} << shift;
        const auto high = intoBuckets(rows, 0, rows.size(), ((buckets - 1) >> shift) + 1,
                                      [&](const SessionRow& row) { return bucketOf(row) >> shift; });
        // The second round and the groups' sorts touch disjoint rows: two threads share them out.
        std::atomic<std::size_t> next{0};
        auto sortHigh = [&] {
            for (std::size_t h; (h = next.fetch_add(1)) + 1 < high.size();) {
                const auto starts = intoBuckets(rows, high[h], high[h + 1], low,
                                                [&](const SessionRow& row) { return bucketOf(row) & (low - 1); });
                for (std::size_t b = 0; b + 1 < starts.size(); ++b)
                    if (starts[b + 1] - starts[b] > 1)
                        std::sort(rows.begin() + static_cast<std::ptrdiff_t>(starts[b]),
                                  rows.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]), sessionsCsvOrder);
            }
        };
        std::thread helper(sortHigh);
        sortHigh();
        helper.join();
    }
    std::vector<Group> groups;
    for (std::size_t first = 0; first < rows.size();) {
        std::size_t last = first + 1;
        while (last < rows.size() && rows[last].client == rows[first].client && rows[last].module == rows[first].module)
            ++last;
        groups.push_back({rows[first].client, rows[first].module, first, last});
        first = last;
    }
    return groups;
}

// Clips the sessions to the period; a session that does not overlap it is left out. A zero-length session
// belongs to the period when its instant does.
void clipToPeriod(Sessions& rows, const Period& period) {
    std::size_t kept = 0;
    for (const Session& s : rows) {
        const Seconds start = std::max<Seconds>(s.start, period.begin), end = std::min<Seconds>(s.end, period.end);
        const bool instant = s.start == s.end && s.start >= period.begin && s.start < period.end;
        if (start < end || instant)
            rows[kept++] = {s.client, s.module, s.pid, start, instant ? start : end, s.open, s.site};
    }
    rows.resize(kept);
}

// Renumbers clients and modules in byte order of their names, so that sorting by number sorts by name, and
// moves the names into the report in that order.
void renumberByName(Sessions& rows, UsageData& data, Report& report) {
    const auto clientRank = byteOrderRanks(data.clients);
    const auto moduleRank = byteOrderRanks(data.modules);
    for (SessionRow& row : rows) {
        row.client = clientRank[row.client];
        row.module = moduleRank[row.module];
    }
    report.clientNames.resize(data.clients.size());
    for (std::size_t i = 0; i < data.clients.size(); ++i)
        report.clientNames[clientRank[i]] = std::move(data.clients[i]);
    report.moduleNames.resize(data.modules.size());
    for (std::size_t i = 0; i < data.modules.size(); ++i)
        report.moduleNames[moduleRank[i]] = std::move(data.modules[i]);
}

// One module's share of the work of computeModules, and what it found.
struct ModuleWork {
    std::uint32_t module = 0;
    std::span<const Group> groups;  // the module's, by client
    std::size_t sessions = 0;
    UseFigures figures;
    Detail detail;
    std::vector<std::pair<std::size_t, SiteFigures>> sites;  // with the site's index
};

// The figures of one module, pooled and, with `perSite`, of each site on its own.
void computeModule(const Sessions& rows, const Period& period, const std::optional<Seats>& seats, bool perSite,
                   const Report& report, Scratch& scratch, ModuleWork& work) {
    const std::string& name = report.moduleNames[work.module];
    const auto moduleSeats = seatsOf(seats, name);
    std::vector<std::span<const SessionRow>> clients;
    for (const Group& group : work.groups) clients.emplace_back(rows.data() + group.begin, group.end - group.begin);
    work.detail.name = &name;
    work.figures = moduleFigures(clients, work.sessions, period, moduleSeats, scratch, &work.detail);
    work.figures.name = name;
    if (!perSite || report.siteNames.size() == 1) return;
    // The module's rows by site, each site's by client as before: a counting sort on the site.
    std::vector<std::size_t> siteStarts(report.siteNames.size() + 1, 0);
    for (const auto& ofClient : clients)
        for (const SessionRow& row : ofClient) ++siteStarts[row.site + 1];
    for (std::size_t s = 0; s + 1 < siteStarts.size(); ++s) siteStarts[s + 1] += siteStarts[s];
    Sessions& bySite = scratch.bySite;
    reserveSessions(bySite, work.sessions);
    bySite.resize(work.sessions);
    std::vector<std::size_t> fill(siteStarts.begin(), siteStarts.end() - 1);
    for (const auto& ofClient : clients)
        for (const SessionRow& row : ofClient) bySite[fill[row.site]++] = row;
    for (std::size_t s = 0; s + 1 < siteStarts.size(); ++s) {
        if (siteStarts[s] == siteStarts[s + 1]) continue;
        clients.clear();
        for (std::size_t i = siteStarts[s]; i < siteStarts[s + 1];) {
            std::size_t end = i + 1;
            while (end < siteStarts[s + 1] && bySite[end].client == bySite[i].client) ++end;
            clients.emplace_back(bySite.data() + i, end - i);
            i = end;
        }
        UseFigures site =
            moduleFigures(clients, siteStarts[s + 1] - siteStarts[s], period, moduleSeats, scratch, nullptr);
        site.name = name;
        work.sites.push_back({s, {report.siteNames[s], std::move(site)}});
    }
}

// Each module's figures (the sites pooled: the same module of several sites is one pool, its uses add up),
// with its daily and weekly figures; with `perSite`, also each site's own figures of each module in
// report.sites, by site (in the order given), then module. Many sessions are shared out between two threads,
// module by module, the largest first; `alongside`, when given, is one more piece of work, taken first (it
// may touch nothing the modules' figures do).
void computeModules(const Sessions& rows, std::vector<Group> groups, const Period& period,
                    const std::optional<Seats>& seats, bool perSite, Report& report,
                    const std::function<void()>& alongside = {}) {
    constexpr std::size_t kTwoThreadRows = 200'000;
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.module < b.module; });
    std::vector<ModuleWork> works;
    for (std::size_t first = 0; first < groups.size();) {
        ModuleWork work;
        work.module = groups[first].module;
        std::size_t last = first;
        for (; last < groups.size() && groups[last].module == work.module; ++last)
            work.sessions += groups[last].end - groups[last].begin;
        work.groups = std::span<const Group>(groups).subspan(first, last - first);
        works.push_back(std::move(work));
        first = last;
    }
    std::vector<std::size_t> largestFirst(works.size());
    std::iota(largestFirst.begin(), largestFirst.end(), std::size_t{0});
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [&](std::size_t a, std::size_t b) { return works[a].sessions > works[b].sessions; });
    const std::size_t first = alongside ? 1 : 0, pieces = first + largestFirst.size();
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        Scratch scratch;
        for (std::size_t i; (i = next.fetch_add(1)) < pieces;) {
            if (i < first)
                alongside();
            else
                computeModule(rows, period, seats, perSite, report, scratch, works[largestFirst[i - first]]);
        }
    };
    std::thread helper;
    if (rows.size() >= kTwoThreadRows && pieces > 1) helper = std::thread(worker);
    worker();
    if (helper.joinable()) helper.join();

    std::vector<std::pair<std::size_t, SiteFigures>> sites;
    for (ModuleWork& work : works) {
        if (perSite && report.siteNames.size() == 1) report.sites.push_back({report.siteNames.front(), work.figures});
        report.modules.push_back(std::move(work.figures));
        report.daily.insert(report.daily.end(), work.detail.daily.begin(), work.detail.daily.end());
        report.weekly.insert(report.weekly.end(), work.detail.weekly.begin(), work.detail.weekly.end());
        for (auto& site : work.sites) sites.push_back(std::move(site));
    }
    std::stable_sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& site : sites) report.sites.push_back(std::move(site.second));
    std::sort(report.daily.begin(), report.daily.end(), [](const DailyFigures& a, const DailyFigures& b) {
        return a.day != b.day ? a.day < b.day : a.module < b.module;
    });
    std::sort(report.weekly.begin(), report.weekly.end(), [](const WeeklyFigures& a, const WeeklyFigures& b) {
        return a.week != b.week ? a.week < b.week : a.module < b.module;
    });
}

// A module with seats that nobody used in the period still has its row: idle seats matter most.
void addIdleSeats(const std::optional<Seats>& seats, Report& report) {
    if (!seats) return;
    for (const auto& [module, count] : *seats) {
        const bool used = std::any_of(report.modules.begin(), report.modules.end(),
                                      [&](const UseFigures& f) { return f.name == module; });
        if (used) continue;
        UseFigures idle;
        idle.name = module;
        applyLevels(idle, {}, {}, count);
        report.modules.push_back(std::move(idle));
    }
    std::sort(report.modules.begin(), report.modules.end(),
              [](const UseFigures& a, const UseFigures& b) { return a.name < b.name; });
}

// Per client (its groups are together, in name order): sessions, modules and hours. Adds every use to
// `uses` and the union of each client's uses to `clients`, for the totals.
void computeClients(const Sessions& rows, const std::vector<Group>& groups, Report& report, Changes& uses,
                    Changes& clients) {
    std::vector<Span> spans, sortScratch;
    for (std::size_t first = 0; first < groups.size();) {
        std::size_t last = first;
        while (last < groups.size() && groups[last].client == groups[first].client) ++last;
        ClientFigures figures;
        figures.name = report.clientNames[groups[first].client];
        figures.modules = last - first;
        spans.clear();
        for (std::size_t i = groups[first].begin; i < groups[last - 1].end; ++i) {
            const Seconds start = rows[i].start, end = rows[i].end;
            figures.seconds += end - start;
            spans.push_back({start, end});
            if (end > start) uses.add(start, end);
        }
        figures.sessions = spans.size();
        addUnion(spans, sortScratch, clients);
        report.total.seconds += figures.seconds;
        report.clients.push_back(std::move(figures));
        first = last;
    }
}

// How often each number of uses and of clients was reached, all modules together.
struct TotalLevels {
    Levels uses, clients;
};

// All modules together, but for the seats: sessions, clients, peaks and levels, and the average uses by hour
// of the week.
void computeTotal(const Sessions& rows, const std::vector<Group>& groups, const Period& period, LocalClock& clock,
                  Report& report, TotalLevels& levels) {
    Changes uses, clients;
    uses.reset(period, rows.size());
    clients.reset(period, rows.size());
    computeClients(rows, groups, report, uses, clients);
    report.total.sessions = rows.size();
    report.total.clients = report.clients.size();
    const Peak usePeak = sweep(uses, period, {nullptr, &levels.uses, nullptr});
    const Peak clientPeak = sweep(clients, period, {nullptr, &levels.clients, nullptr});
    clients.release();
    report.total.peakUses = usePeak.value;
    report.total.peakUsesAt = usePeak.at;
    report.total.peakClients = clientPeak.value;
    report.total.peakClientsAt = clientPeak.at;
    fillHourOfWeek(uses, period, clock, report);
}

// The levels of all modules together against all their seats, when every module in the report has a seat
// count: uses of a module without seats would count against seats that do not cover it.
void applyTotalSeats(const std::optional<Seats>& seats, const TotalLevels& levels, Report& report) {
    std::optional<std::int64_t> totalSeats;
    if (seats && !seats->empty() &&
        std::all_of(report.modules.begin(), report.modules.end(), [](const UseFigures& f) { return f.seats; })) {
        totalSeats = 0;
        for (const auto& [module, count] : *seats) *totalSeats += count;
    }
    applyLevels(report.total, levels.uses, levels.clients, totalSeats);
}

}  // namespace

Day mondayOf(Day day) { return day - ((day + 3) % 7 + 7) % 7; }

void computeWeekly(const UsageData& data, const Period& weeks, LocalClock& clock, const std::optional<Seats>& seats,
                   Report& report) {
    Sessions rows;
    Seconds first = weeks.end;
    for (const Session& s : data.sessions) {
        // Clipped as computeReport clips: a zero-length session counts when its instant lies in the weeks.
        const Seconds start = std::max<Seconds>(s.start, weeks.begin), end = std::min<Seconds>(s.end, weeks.end);
        const bool instant = s.start == s.end && s.start >= weeks.begin && s.start < weeks.end;
        if (start >= end && !instant) continue;
        rows.push_back({s.client, s.module, s.pid, start, instant ? start : end, s.open, 0});
        first = std::min(first, start);
    }
    // Weeks before the first session read are no history: the database did not hold any yet.
    Period period = weeks;
    if (first < weeks.end && clock.localDay(first) > weeks.firstDay)
        period = Period::ofDays(std::max(weeks.firstDay, mondayOf(clock.localDay(first))), weeks.lastDay, clock);
    Report weekly;
    weekly.moduleNames = data.modules;
    const auto groups = sortIntoGroups(rows, data.clients.size(), data.modules.size());
    computeModules(rows, groups, period, seats, false, weekly);
    report.weekly = std::move(weekly.weekly);
    report.weekPeriod = std::move(period);
}

std::size_t Period::dayIndex(Seconds instant) const { return indexIn(dayStarts, instant, kSecondsPerDay); }
std::size_t Period::weekIndex(Seconds instant) const { return indexIn(weekStarts, instant, 7 * kSecondsPerDay); }

Report computeReport(UsageData data, const Period& period, LocalClock& clock, const std::optional<Seats>& seats,
                     std::vector<std::string> siteNames) {
    Report report;
    report.period = period;
    report.zone = clock.zoneName();
    report.skipped = data.skipped;
    report.hasSeats = seats.has_value();
    report.weekPeriod = period;
    report.siteNames = siteNames.empty() ? std::vector<std::string>{""} : std::move(siteNames);

    Sessions rows = std::move(data.sessions);
    clipToPeriod(rows, period);
    renumberByName(rows, data, report);
    const std::vector<Group> groups = sortIntoGroups(rows, report.clientNames.size(), report.moduleNames.size());
    // The totals are one more piece of work beside the modules': they touch only the clients and the total.
    TotalLevels total;
    computeModules(rows, groups, period, seats, true, report,
                   [&] { computeTotal(rows, groups, period, clock, report, total); });
    addIdleSeats(seats, report);
    applyTotalSeats(seats, total, report);
    report.sessions = std::move(rows);
    return report;
}

}  // namespace stats
