#include "stats/Report.h"

#include <algorithm>
#include <numeric>

namespace stats {
namespace {

constexpr Seconds kGridBlock = 900;  // zone offsets and their changes fall on quarter hours

struct Event {
    Seconds at;
    int delta;  // +1 a use begins, -1 one ends
};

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
Peak sweep(std::vector<Event>& events, const Period& period, std::vector<std::int64_t>* dayPeaks) {
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    Peak peak;
    std::int64_t count = 0;
    std::size_t day = 0;
    const std::size_t days = period.days();
    for (std::size_t i = 0; i < events.size();) {
        const Seconds at = events[i].at;
        std::int64_t net = 0;
        for (; i < events.size() && events[i].at == at; ++i) net += events[i].delta;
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
        if (any) events.insert(events.end(), {{start, +1}, {end, -1}});
        any = true;
        start = it->start;
        end = it->end;
    }
    if (any) events.insert(events.end(), {{start, +1}, {end, -1}});
}

void addUses(const SessionRow& row, std::vector<Event>& events) {
    if (row.end > row.start) events.insert(events.end(), {{row.start, +1}, {row.end, -1}});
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
    for (const Event& event : sortedEvents) {
        integrate(previous, event.at, count);
        count += event.delta;
        previous = event.at;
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
    std::vector<SessionRow> rows;
    rows.reserve(data.sessions.size());
    for (const Session& s : data.sessions) {
        const Seconds start = std::max(s.start, period.begin), end = std::min(s.end, period.end);
        const bool instant = s.start == s.end && s.start >= period.begin && s.start < period.end;
        if (start < end || instant) rows.push_back({s.client, s.module, s.pid, start, instant ? start : end, s.open});
    }
    std::vector<Session>().swap(data.sessions);
    report.clientNames = std::move(data.clients);
    report.moduleNames = std::move(data.modules);
    const auto clientRank = byteOrderRanks(report.clientNames);
    const auto moduleRank = byteOrderRanks(report.moduleNames);

    // Per module: sessions of one module together, by client, then start.
    std::sort(rows.begin(), rows.end(), [&](const SessionRow& a, const SessionRow& b) {
        if (a.module != b.module) return moduleRank[a.module] < moduleRank[b.module];
        if (a.client != b.client) return clientRank[a.client] < clientRank[b.client];
        return a.start < b.start;
    });
    std::vector<Event> uses, clients;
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
    std::sort(rows.begin(), rows.end(), [&](const SessionRow& a, const SessionRow& b) {
        if (a.client != b.client) return clientRank[a.client] < clientRank[b.client];
        return a.start < b.start;
    });
    uses.clear();
    clients.clear();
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
            addUses(rows[i], uses);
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
    const Peak totalUses = sweep(uses, period, nullptr);
    const Peak totalClients = sweep(clients, period, nullptr);
    report.total.peakUses = totalUses.value;
    report.total.peakUsesAt = totalUses.at;
    report.total.peakClients = totalClients.value;
    report.total.peakClientsAt = totalClients.at;
    fillHourOfWeek(uses, period, clock, report);  // `uses` is sorted by time now

    std::sort(rows.begin(), rows.end(), [&](const SessionRow& a, const SessionRow& b) {
        if (a.client != b.client) return clientRank[a.client] < clientRank[b.client];
        if (a.module != b.module) return moduleRank[a.module] < moduleRank[b.module];
        if (a.pid != b.pid) return a.pid < b.pid;
        if (a.start != b.start) return a.start < b.start;
        return a.end < b.end;
    });
    report.sessions = std::move(rows);
    return report;
}

}  // namespace stats
