#include "stats/Report.h"

#include <algorithm>
#include <numeric>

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

// The highest number of intervals open at one instant, and the first instant it was reached. Intervals are
// half-open, so all changes at one instant are applied together before the count is looked at: one use
// ending as another begins is no overlap, and a zero-length use never counts. With `dayPeaks`, also the
// highest count within each day of the period.
Peak sweep(std::vector<Event>& events, const Period& period, std::vector<std::int64_t>* dayPeaks, bool sorted = false) {
    if (!sorted) std::sort(events.begin(), events.end());
    Peak peak;
    std::int64_t count = 0;
    std::size_t day = 0;
    const std::size_t days = period.days();
    for (std::size_t i = 0; i < events.size();) {
        const Seconds at = instantOf(events[i]);
        std::int64_t net = 0;
        for (; i < events.size() && instantOf(events[i]) == at; ++i) net += deltaOf(events[i]);
        std::size_t atDay = 0;
        if (dayPeaks) {
            atDay = period.dayIndex(at);
            auto& peaks = *dayPeaks;
            // The count before this instant held until the end of every earlier day, and into this one.
            for (; day < atDay && day < days; ++day) peaks[day] = std::max(peaks[day], count);
            if (atDay < days && at > period.dayStarts[atDay]) peaks[atDay] = std::max(peaks[atDay], count);
        }
        count += net;
        if (count > peak.value) peak = {count, at};
        if (dayPeaks && atDay < days) (*dayPeaks)[atDay] = std::max((*dayPeaks)[atDay], count);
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

Period Period::ofDays(Day firstDay, Day lastDay, LocalClock& clock) {
    Period period;
    period.firstDay = firstDay;
    period.lastDay = lastDay;
    for (Day day = firstDay; day <= lastDay + 1; ++day) period.dayStarts.push_back(clock.dayStart(day));
    period.begin = period.dayStarts.front();
    period.end = period.dayStarts.back();
    return period;
}

std::size_t Period::dayIndex(Seconds instant) const {
    const auto after = std::upper_bound(dayStarts.begin(), dayStarts.end(), instant);
    return after == dayStarts.begin() ? 0 : static_cast<std::size_t>(after - dayStarts.begin() - 1);
}

Report computeReport(UsageData data, const Period& period, LocalClock& clock) {
    Report report;
    report.period = period;
    report.zone = clock.zoneName();
    report.skipped = data.skipped;

    // Clip to the period; a session that does not overlap it is left out. A zero-length session belongs to
    // the period when its instant does.
    std::vector<SessionRow> rows = std::move(data.sessions);
    std::size_t kept = 0;
    for (const Session& s : rows) {
        const Seconds start = std::max(s.start, period.begin), end = std::min(s.end, period.end);
        const bool instant = s.start == s.end && s.start >= period.begin && s.start < period.end;
        if (start < end || instant) rows[kept++] = {s.client, s.module, s.pid, start, instant ? start : end, s.open};
    }
    rows.resize(kept);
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

    // Per module: sessions of one module together, by client, then start.
    std::sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
        if (a.module != b.module) return a.module < b.module;
        if (a.client != b.client) return a.client < b.client;
        return a.start < b.start;
    });
    std::vector<Event> uses, clients, allUses;
    std::vector<std::size_t> moduleRuns;  // where each module's sorted uses begin in allUses
    allUses.reserve(rows.size() * 2);
    std::vector<std::int64_t> dayPeaks;
    std::vector<std::uint64_t> daySessions;
    std::vector<Seconds> daySeconds;
    const std::size_t days = period.days();
    for (std::size_t first = 0; first < rows.size();) {
        const std::uint32_t module = rows[first].module;
        std::size_t last = first;
        while (last < rows.size() && rows[last].module == module) ++last;

        UseFigures figures;
        figures.name = report.moduleNames[module];
        figures.sessions = last - first;
        uses.clear();
        clients.clear();
        daySessions.assign(days, 0);
        daySeconds.assign(days, 0);
        for (std::size_t i = first; i < last;) {
            std::size_t clientEnd = i;
            while (clientEnd < last && rows[clientEnd].client == rows[i].client) ++clientEnd;
            ++figures.clients;
            addUnion(rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(clientEnd), clients);
            i = clientEnd;
        }
        for (std::size_t i = first; i < last; ++i) {
            const SessionRow& row = rows[i];
            figures.seconds += row.end - row.start;
            addUses(row, uses);
            const std::size_t firstDay = period.dayIndex(row.start);
            const std::size_t lastDay = row.end > row.start ? period.dayIndex(row.end - 1) : firstDay;
            for (std::size_t d = firstDay; d <= lastDay && d < days; ++d) {
                ++daySessions[d];
                daySeconds[d] += std::min(row.end, period.dayStarts[d + 1]) - std::max(row.start, period.dayStarts[d]);
            }
        }
        dayPeaks.assign(days, 0);
        const Peak usePeak = sweep(uses, period, &dayPeaks);
        const Peak clientPeak = sweep(clients, period, nullptr);
        moduleRuns.push_back(allUses.size());
        allUses.insert(allUses.end(), uses.begin(), uses.end());  // sorted by the sweep
        figures.peakUses = usePeak.value;
        figures.peakUsesAt = usePeak.at;
        figures.peakClients = clientPeak.value;
        figures.peakClientsAt = clientPeak.at;
        for (std::size_t d = 0; d < days; ++d) {
            if (daySessions[d] == 0) continue;
            report.daily.push_back(
                {period.firstDay + static_cast<Day>(d), figures.name, daySessions[d], daySeconds[d], dayPeaks[d]});
        }
        report.modules.push_back(std::move(figures));
        first = last;
    }
    std::sort(report.daily.begin(), report.daily.end(), [](const DailyFigures& a, const DailyFigures& b) {
        return a.day != b.day ? a.day < b.day : a.module < b.module;
    });

    // Per client and in total: sessions of one client together, by start.
    std::sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
        if (a.client != b.client) return a.client < b.client;
        return a.start < b.start;
    });
    std::vector<Event>().swap(uses);
    clients.clear();
    mergeRuns(allUses, std::move(moduleRuns));
    std::vector<std::uint32_t> modulesOfClient;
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
        addUnion(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.begin() + static_cast<std::ptrdiff_t>(last),
                 clients);
        report.total.seconds += figures.seconds;
        report.clients.push_back(std::move(figures));
        first = last;
    }
    report.total.sessions = rows.size();
    report.total.clients = report.clients.size();
    const Peak totalUses = sweep(allUses, period, nullptr, true);
    const Peak totalClients = sweep(clients, period, nullptr);
    report.total.peakUses = totalUses.value;
    report.total.peakUsesAt = totalUses.at;
    report.total.peakClients = totalClients.value;
    report.total.peakClientsAt = totalClients.at;
    fillHourOfWeek(allUses, period, clock, report);

    std::sort(rows.begin(), rows.end(), [](const SessionRow& a, const SessionRow& b) {
        if (a.client != b.client) return a.client < b.client;
        if (a.module != b.module) return a.module < b.module;
        if (a.pid != b.pid) return a.pid < b.pid;
        if (a.start != b.start) return a.start < b.start;
        return a.end < b.end;
    });
    report.sessions = std::move(rows);
    return report;
}

}  // namespace stats
