#include "stats/Report.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <span>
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

// The highest number of intervals open at one instant, and the first instant it was reached. Intervals are
// half-open, so all changes at one instant are applied together before the count is looked at: one use
// ending as another begins is no overlap, and a zero-length use never counts.
// Sorts events of instants in [period.begin, period.end]: a radix sort of their offset from the period's
// start, 16 bits a pass, as many passes as the period's length needs (two up to three years).
void sortEvents(std::span<Event> events, const Period& period) {
    constexpr int kBits = 16;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    if (events.size() < 4096) {
        std::sort(events.begin(), events.end());
        return;
    }
    const Event base = ends(period.begin);
    const auto range = static_cast<std::uint64_t>(begins(period.end) - base);
    std::vector<Event> scratch(events.size());
    std::vector<std::size_t> counts(kBuckets);
    std::span<Event> from = events, to = scratch;
    int passes = 0;
    for (int shift = 0; shift == 0 || (range >> shift) != 0; shift += kBits, ++passes) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const Event e : from) ++counts[(static_cast<std::uint64_t>(e - base) >> shift) & (kBuckets - 1)];
        std::size_t sum = 0;
        for (auto& count : counts) sum += std::exchange(count, sum);
        for (const Event e : from) to[counts[(static_cast<std::uint64_t>(e - base) >> shift) & (kBuckets - 1)]++] = e;
        std::swap(from, to);
    }
    if (passes % 2 == 1) std::copy(scratch.begin(), scratch.end(), events.begin());
}

Peak sweep(std::span<Event> events, const Period& period, const SweepOut& out, bool sorted = false) {
    if (!sorted) sortEvents(events, period);
    Peak peak;
    std::int64_t count = 0;
    std::size_t day = 0, week = 0;
    Seconds previous = period.begin;
    const std::size_t days = period.days();
    for (std::size_t i = 0; i < events.size();) {
        const Seconds at = instantOf(events[i]);
        std::int64_t net = 0;
        for (; i < events.size() && instantOf(events[i]) == at; ++i) net += deltaOf(events[i]);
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
    }
    return peak;
}

// Merges the sorted runs [starts[i], starts[i + 1]) of `events` into one sorted list, pairwise in log(runs)
// passes.
void mergeRuns(std::vector<Event>& events, std::vector<std::size_t> starts) {
    starts.push_back(events.size());
    while (starts.size() > 2) {
        std::vector<std::size_t> merged;
        const std::size_t runs = starts.size() - 1;
        for (std::size_t i = 0; i + 1 < runs; i += 2) {
            std::inplace_merge(events.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                               events.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]),
                               events.begin() + static_cast<std::ptrdiff_t>(starts[i + 2]));
            merged.push_back(starts[i]);
        }
        if (runs % 2 == 1) merged.push_back(starts[runs - 1]);
        merged.push_back(events.size());
        starts = std::move(merged);
    }
}

// Adds the union of one client's intervals (sorted by start) to `events`: the client counts once however
// many of its processes are open.
template <typename Iterator>
void addUnion(Iterator first, Iterator last, std::vector<Event>& events) {
    bool any = false;
    Seconds start = 0, end = 0;
    for (auto it = first; it != last; ++it) {
        if (it->end <= it->start) continue;
        if (any && it->start <= end) {
            end = std::max(end, it->end);
            continue;
        }
        if (any) events.insert(events.end(), {begins(start), ends(end)});
        any = true;
        start = it->start;
        end = it->end;
    }
    if (any) events.insert(events.end(), {begins(start), ends(end)});
}

void addUses(const SessionRow& row, std::vector<Event>& events) {
    if (row.end > row.start) events.insert(events.end(), {begins(row.start), ends(row.end)});
}

// Average concurrent uses per hour of the week: the integral of the number of open uses over each quarter
// hour of the period, gathered into the local hour of the week it begins in, divided by that hour's length.
void fillHourOfWeek(const std::vector<Event>& sortedEvents, const Period& period, LocalClock& clock, Report& report) {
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
    for (const Event event : sortedEvents) {
        integrate(previous, instantOf(event), count);
        count += deltaOf(event);
        previous = instantOf(event);
    }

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

std::size_t indexIn(const std::vector<Seconds>& starts, Seconds instant) {
    const auto after = std::upper_bound(starts.begin(), starts.end(), instant);
    return after == starts.begin() ? 0 : static_cast<std::size_t>(after - starts.begin() - 1);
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

// The figures of one module from its rows [first, last), sorted by client, then start. Appends the module's
// uses, sorted, to `allUses`. With `detail`, also its daily and weekly figures.
UseFigures moduleFigures(const std::vector<SessionRow>& rows, std::size_t first, std::size_t last, const Period& period,
                         std::optional<std::int64_t> seats, std::vector<Event>& allUses, std::vector<Event>& clients,
                         Report* detail) {
    UseFigures figures;
    figures.sessions = last - first;
    clients.clear();
    for (std::size_t i = first; i < last;) {
        std::size_t clientEnd = i;
        while (clientEnd < last && rows[clientEnd].client == rows[i].client) ++clientEnd;
        ++figures.clients;
        addUnion(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.begin() + static_cast<std::ptrdiff_t>(clientEnd),
                 clients);
        i = clientEnd;
    }
    const std::size_t days = detail ? period.days() : 0, weeks = detail ? period.weeks() : 0;
    std::vector<std::uint64_t> daySessions(days, 0), weekSessions(weeks, 0), weekClients(weeks, 0);
    std::vector<Seconds> daySeconds(days, 0), weekSeconds(weeks, 0);
    std::vector<std::int64_t> weekLastClient(weeks, -1);
    const std::size_t runStart = allUses.size();
    for (std::size_t i = first; i < last; ++i) {
        const SessionRow& row = rows[i];
        figures.seconds += row.end - row.start;
        addUses(row, allUses);
        if (!detail) continue;
        const Seconds lastInstant = row.end > row.start ? row.end - 1 : row.start;
        for (std::size_t d = period.dayIndex(row.start), to = period.dayIndex(lastInstant); d <= to && d < days; ++d) {
            ++daySessions[d];
            daySeconds[d] += std::min(row.end, period.dayStarts[d + 1]) - std::max(row.start, period.dayStarts[d]);
        }
        for (std::size_t w = period.weekIndex(row.start), to = period.weekIndex(lastInstant); w <= to && w < weeks;
             ++w) {
            ++weekSessions[w];
            weekSeconds[w] += std::min(row.end, period.weekStarts[w + 1]) - std::max(row.start, period.weekStarts[w]);
            if (weekLastClient[w] != row.client) {
                weekLastClient[w] = row.client;
                ++weekClients[w];
            }
        }
    }
    std::vector<std::int64_t> dayPeaks(days, 0);
    std::vector<Levels> weekLevels(weeks);
    Levels useLevels, clientLevels;
    const Peak usePeak = sweep(std::span<Event>(allUses).subspan(runStart), period,
                               {detail ? &dayPeaks : nullptr, &useLevels, detail ? &weekLevels : nullptr});
    const Peak clientPeak = sweep(clients, period, {nullptr, &clientLevels, nullptr});
    figures.peakUses = usePeak.value;
    figures.peakUsesAt = usePeak.at;
    figures.peakClients = clientPeak.value;
    figures.peakClientsAt = clientPeak.at;
    applyLevels(figures, useLevels, clientLevels, seats);
    if (!detail) return figures;
    const std::string name = detail->moduleNames[rows[first].module];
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

}  // namespace

Day mondayOf(Day day) { return day - ((day + 3) % 7 + 7) % 7; }

void computeWeekly(const UsageData& data, const Period& weeks, LocalClock& clock, const std::optional<Seats>& seats,
                   Report& report) {
    std::vector<SessionRow> rows;
    Seconds first = weeks.end;
    for (const Session& s : data.sessions) {
        // Clipped as computeReport clips: a zero-length session counts when its instant lies in the weeks.
        const Seconds start = std::max(s.start, weeks.begin), end = std::min(s.end, weeks.end);
        const bool instant = s.start == s.end && s.start >= weeks.begin && s.start < weeks.end;
        if (start >= end && !instant) continue;
        rows.push_back({s.client, s.module, s.pid, start, instant ? start : end, s.open, 0});
        first = std::min(first, start);
    }
    // Weeks before the first session read are no history: the database did not hold any yet.
    Period period = weeks;
    if (first < weeks.end && clock.localDay(first) > weeks.firstDay)
        period = Period::ofDays(std::max(weeks.firstDay, mondayOf(clock.localDay(first))), weeks.lastDay, clock);
    std::sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
        if (a.module != b.module) return a.module < b.module;
        if (a.client != b.client) return a.client < b.client;
        return a.start < b.start;
    });
    Report weekly;
    weekly.moduleNames = data.modules;
    std::vector<Event> uses, clients;
    for (std::size_t begin = 0; begin < rows.size();) {
        std::size_t end = begin;
        while (end < rows.size() && rows[end].module == rows[begin].module) ++end;
        uses.clear();
        moduleFigures(rows, begin, end, period, seatsOf(seats, data.modules[rows[begin].module]), uses, clients,
                      &weekly);
        begin = end;
    }
    std::sort(weekly.weekly.begin(), weekly.weekly.end(), [](const WeeklyFigures& a, const WeeklyFigures& b) {
        return a.week != b.week ? a.week < b.week : a.module < b.module;
    });
    report.weekly = std::move(weekly.weekly);
    report.weekPeriod = std::move(period);
}

std::size_t Period::dayIndex(Seconds instant) const { return indexIn(dayStarts, instant); }
std::size_t Period::weekIndex(Seconds instant) const { return indexIn(weekStarts, instant); }

Report computeReport(UsageData data, const Period& period, LocalClock& clock, const std::optional<Seats>& seats,
                     std::vector<std::string> siteNames) {
    Report report;
    report.period = period;
    report.zone = clock.zoneName();
    report.skipped = data.skipped;
    report.hasSeats = seats.has_value();
    report.weekPeriod = period;
    report.siteNames = siteNames.empty() ? std::vector<std::string>{""} : std::move(siteNames);

    // Clip to the period; a session that does not overlap it is left out. A zero-length session belongs to
    // the period when its instant does.
    std::vector<SessionRow> rows = std::move(data.sessions);
    std::size_t kept = 0;
    for (const Session& s : rows) {
        const Seconds start = std::max(s.start, period.begin), end = std::min(s.end, period.end);
        const bool instant = s.start == s.end && s.start >= period.begin && s.start < period.end;
        if (start < end || instant)
            rows[kept++] = {s.client, s.module, s.pid, start, instant ? start : end, s.open, s.site};
    }
    rows.resize(kept);
    rows.shrink_to_fit();
    // Renumber clients and modules in byte order of their names, so that sorting by number sorts by name.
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

    // Per site and module: sessions of one site and module together, by client, then start. With one site
    // this is also the order of the combined figures, which are then the site's.
    auto bySiteModule = [](const SessionRow& a, const SessionRow& b) {
        if (a.site != b.site) return a.site < b.site;
        if (a.module != b.module) return a.module < b.module;
        if (a.client != b.client) return a.client < b.client;
        return a.start < b.start;
    };
    std::sort(rows.begin(), rows.end(), bySiteModule);
    const bool oneSite = report.siteNames.size() == 1;
    std::vector<Event> clients, allUses, siteUses;
    std::vector<std::size_t> moduleRuns;  // where each module's sorted uses begin in allUses
    allUses.reserve(rows.size() * 2);
    for (std::size_t first = 0; first < rows.size();) {
        std::size_t last = first;
        while (last < rows.size() && rows[last].module == rows[first].module && rows[last].site == rows[first].site)
            ++last;
        const std::string& module = report.moduleNames[rows[first].module];
        if (oneSite) moduleRuns.push_back(allUses.size());
        UseFigures figures = moduleFigures(rows, first, last, period, seatsOf(seats, module),
                                           oneSite ? allUses : siteUses, clients, oneSite ? &report : nullptr);
        figures.name = module;
        siteUses.clear();
        if (oneSite) report.modules.push_back(figures);
        report.sites.push_back({report.siteNames[rows[first].site], std::move(figures)});
        first = last;
    }
    if (!oneSite) {
        // The same module of several sites is one pool: its uses add up.
        std::sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
            if (a.module != b.module) return a.module < b.module;
            if (a.client != b.client) return a.client < b.client;
            return a.start < b.start;
        });
        for (std::size_t first = 0; first < rows.size();) {
            std::size_t last = first;
            while (last < rows.size() && rows[last].module == rows[first].module) ++last;
            const std::string& module = report.moduleNames[rows[first].module];
            moduleRuns.push_back(allUses.size());
            UseFigures figures =
                moduleFigures(rows, first, last, period, seatsOf(seats, module), allUses, clients, &report);
            figures.name = module;
            report.modules.push_back(std::move(figures));
            first = last;
        }
    }
    // A module with seats that nobody used in the period still has its row: idle seats matter most.
    if (seats) {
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
    std::sort(report.daily.begin(), report.daily.end(), [](const DailyFigures& a, const DailyFigures& b) {
        return a.day != b.day ? a.day < b.day : a.module < b.module;
    });
    std::sort(report.weekly.begin(), report.weekly.end(), [](const WeeklyFigures& a, const WeeklyFigures& b) {
        return a.week != b.week ? a.week < b.week : a.module < b.module;
    });

    // Per client and in total: sessions in the order sessions.csv lists them, which keeps one client's
    // sessions together (one client's intervals are few, so they are sorted by start on their own).
    std::sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
        if (a.client != b.client) return a.client < b.client;
        if (a.module != b.module) return a.module < b.module;
        if (a.pid != b.pid) return a.pid < b.pid;
        if (a.start != b.start) return a.start < b.start;
        return a.end < b.end;
    });
    std::vector<Event>().swap(siteUses);
    clients.clear();
    mergeRuns(allUses, std::move(moduleRuns));
    std::vector<std::uint32_t> modulesOfClient;
    std::vector<SessionRow> byStart;
    for (std::size_t first = 0; first < rows.size();) {
        std::size_t last = first;
        while (last < rows.size() && rows[last].client == rows[first].client) ++last;
        ClientFigures figures;
        figures.name = report.clientNames[rows[first].client];
        figures.sessions = last - first;
        modulesOfClient.clear();
        for (std::size_t i = first; i < last; ++i) {
            figures.seconds += rows[i].end - rows[i].start;
            modulesOfClient.push_back(rows[i].module);
        }
        std::sort(modulesOfClient.begin(), modulesOfClient.end());
        figures.modules = static_cast<std::uint64_t>(std::unique(modulesOfClient.begin(), modulesOfClient.end()) -
                                                     modulesOfClient.begin());
        byStart.assign(rows.begin() + static_cast<std::ptrdiff_t>(first),
                       rows.begin() + static_cast<std::ptrdiff_t>(last));
        std::sort(byStart.begin(), byStart.end(),
                  [](const SessionRow& a, const SessionRow& b) { return a.start < b.start; });
        addUnion(byStart.begin(), byStart.end(), clients);
        report.total.seconds += figures.seconds;
        report.clients.push_back(std::move(figures));
        first = last;
    }
    report.total.sessions = rows.size();
    report.total.clients = report.clients.size();
    Levels totalUseLevels, totalClientLevels;
    const Peak totalUses = sweep(allUses, period, {nullptr, &totalUseLevels, nullptr}, true);
    const Peak totalClients = sweep(clients, period, {nullptr, &totalClientLevels, nullptr});
    report.total.peakUses = totalUses.value;
    report.total.peakUsesAt = totalUses.at;
    report.total.peakClients = totalClients.value;
    report.total.peakClientsAt = totalClients.at;
    // All modules' seats together, when every module in the report has a seat count: uses of a module
    // without seats would count against seats that do not cover it.
    std::optional<std::int64_t> totalSeats;
    if (seats && !seats->empty() &&
        std::all_of(report.modules.begin(), report.modules.end(), [](const UseFigures& f) { return f.seats; })) {
        totalSeats = 0;
        for (const auto& [module, count] : *seats) *totalSeats += count;
    }
    applyLevels(report.total, totalUseLevels, totalClientLevels, totalSeats);
    fillHourOfWeek(allUses, period, clock, report);
    report.sessions = std::move(rows);
    return report;
}

}  // namespace stats
