#include "stats/Report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <numeric>
#include <span>
#include <utility>

#include "stats/CountChanges.h"
#include "stats/SessionBlocks.h"
#include "stats/TimeAtLeast.h"
#include "stats/WorkSharing.h"

namespace stats {
namespace {

constexpr Seconds kGridBlock = 900;  // zone offsets and their changes fall on quarter hours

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

void applyLevels(UseFigures& f, const Levels& uses, const Levels& clients, std::optional<std::int64_t> seats,
                 std::int64_t target) {
    f.inUseSeconds = uses.inUse();
    f.suggestedSeats = uses.fewestSeats(target);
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

// What every module's figures are computed against.
struct Rules {
    const std::optional<Seats>& seats;
    std::int64_t target = kDefaultTargetAtSeats;          // hundredths of a percent
    const std::vector<std::uint32_t>* groupOf = nullptr;  // each client's group; none without groups
    std::size_t groups = 0;                               // with kNoGroup
};

// The busy time (c(t) >= p95) and the time at the seats (c(t) >= seats) of a count, with the integral of the
// count over each: what the groups' shares are of.
struct ScarceTime {
    TimeAtLeast busy, atSeats;
    Seconds busyUse = 0, atSeatsUse = 0;
};

ScarceTime findScarceTime(Changes& uses, const Period& period, std::int64_t p95, std::optional<std::int64_t> seats) {
    ScarceTime out;
    std::int64_t count = 0;
    Seconds previous = period.begin;
    uses.forEach([&](Seconds at, std::int64_t net) {
        if (count > 0 && at > previous) {
            if (count >= p95) {
                out.busy.add(previous, at);
                out.busyUse += count * (at - previous);
            }
            if (seats && count >= *seats) {
                out.atSeats.add(previous, at);
                out.atSeatsUse += count * (at - previous);
            }
        }
        previous = at;
        count += net;
    });
    return out;
}

// A group's peak, p95, uses at the module's peak and integrals over the module's scarce time, from the changes
// of the group's own count c_g(t); `module` is the module's figures (or the total's), `scarce` its scarce time.
void sweepGroup(Changes& uses, const Period& period, const UseFigures& module, const ScarceTime& scarce,
                GroupFigures& group) {
    Levels levels;
    Peak peak;
    std::int64_t count = 0;
    Seconds previous = period.begin, busyBefore = 0, seatsBefore = 0;
    TimeAtLeast::Cursor busy(scarce.busy), atSeats(scarce.atSeats);
    uses.forEach([&](Seconds at, std::int64_t net) {
        const Seconds busyNow = busy.before(at), seatsNow = atSeats.before(at);
        if (count > 0) {
            levels.add(count, at - previous);
            group.busyUse += count * (busyNow - busyBefore);
            group.atSeatsUse += count * (seatsNow - seatsBefore);
            if (module.peakUses > 0 && previous <= module.peakUsesAt && module.peakUsesAt < at)
                group.usesAtModulePeak = count;
        }
        busyBefore = busyNow;
        seatsBefore = seatsNow;
        previous = at;
        count += net;
        if (count > peak.value) peak = {count, at};
    });
    group.peakUses = peak.value;
    group.peakUsesAt = peak.at;
    group.p95 = levels.percentile(95);
    group.moduleSeconds = module.seconds;
    group.moduleBusyUse = scarce.busyUse;
    group.seats = module.seats;
    group.moduleAtSeatsUse = scarce.atSeatsUse;
}

// A group's sessions of one module (or of all), given client by client: its figures against the module's.
GroupFigures groupFigures(std::span<const std::span<const SessionRow>> clients, const Period& period,
                          const UseFigures& module, const ScarceTime& scarce, Changes& uses) {
    GroupFigures group;
    group.clients = clients.size();
    for (const auto& ofClient : clients) group.sessions += ofClient.size();
    uses.reset(period, group.sessions);
    for (const auto& ofClient : clients) {
        for (const SessionRow& row : ofClient) {
            const Seconds start = row.start, end = row.end;
            group.seconds += end - start;
            if (end > start) uses.add(start, end);
        }
    }
    sweepGroup(uses, period, module, scarce, group);
    return group;
}

// Scratch space of the figures, reused from module to module.
struct Scratch {
    Changes uses, clients, groupUses;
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
                         const Period& period, std::optional<std::int64_t> seats, std::int64_t target, Scratch& scratch,
                         Detail* detail) {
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
    applyLevels(figures, useLevels, clientLevels, seats, target);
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
    std::span<const Block> blocks;  // the module's, by client
    std::size_t sessions = 0;
    UseFigures figures;
    Detail detail;
    std::vector<std::pair<std::size_t, SiteFigures>> sites;    // with the site's index
    std::vector<std::pair<std::size_t, GroupFigures>> groups;  // with the group's index, by group
};

// Each group's figures of one module, from the module's clients' sessions, against the module's figures
// (whose count is still in scratch.uses).
void computeModuleGroups(std::span<const std::span<const SessionRow>> clients, const Period& period, const Rules& rules,
                         Scratch& scratch, ModuleWork& work) {
    const ScarceTime scarce = findScarceTime(scratch.uses, period, work.figures.usePercentiles[2], work.figures.seats);
    const std::vector<std::uint32_t>& groupOf = *rules.groupOf;
    // The module's clients by group, each group's in client order: a counting sort on the group.
    std::vector<std::size_t> starts(rules.groups + 1, 0);
    for (const auto& ofClient : clients) ++starts[groupOf[ofClient.front().client] + 1];
    for (std::size_t g = 0; g < rules.groups; ++g) starts[g + 1] += starts[g];
    std::vector<std::span<const SessionRow>> byGroup(clients.size());
    std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
    for (const auto& ofClient : clients) byGroup[fill[groupOf[ofClient.front().client]]++] = ofClient;
    for (std::size_t g = 0; g < rules.groups; ++g) {
        if (starts[g] == starts[g + 1]) continue;
        const auto ofGroup =
            std::span<const std::span<const SessionRow>>(byGroup).subspan(starts[g], starts[g + 1] - starts[g]);
        GroupFigures figures = groupFigures(ofGroup, period, work.figures, scarce, scratch.groupUses);
        figures.module = work.figures.name;
        work.groups.push_back({g, std::move(figures)});
    }
}

// The figures of one module, pooled and, with `perSite`, of each site on its own.
void computeModule(const Sessions& rows, const Period& period, const Rules& rules, bool perSite, const Report& report,
                   Scratch& scratch, ModuleWork& work) {
    const std::string& name = report.moduleNames[work.module];
    const auto moduleSeats = seatsOf(rules.seats, name);
    std::vector<std::span<const SessionRow>> clients;
    for (const Block& block : work.blocks) clients.emplace_back(rows.data() + block.begin, block.end - block.begin);
    work.detail.name = &name;
    work.figures = moduleFigures(clients, work.sessions, period, moduleSeats, rules.target, scratch, &work.detail);
    work.figures.name = name;
    if (rules.groupOf) computeModuleGroups(clients, period, rules, scratch, work);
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
        UseFigures site = moduleFigures(clients, siteStarts[s + 1] - siteStarts[s], period, moduleSeats, rules.target,
                                        scratch, nullptr);
        site.name = name;
        work.sites.push_back({s, {report.siteNames[s], std::move(site)}});
    }
}

// Each module's figures (the sites pooled: the same module of several sites is one pool, its uses add up),
// with its daily and weekly figures; with `perSite`, also each site's own figures of each module in
// report.sites, by site (in the order given), then module. Many sessions are shared out between two threads,
// module by module, the largest first; `alongside`, when given, is one more piece of work, taken first (it
// may touch nothing the modules' figures do).
// With groups, each group's figures of each module go to groupRows[group], by module.
void computeModules(const Sessions& rows, std::vector<Block> blocks, const Period& period, const Rules& rules,
                    bool perSite, Report& report, const std::function<void()>& alongside = {},
                    std::vector<std::vector<GroupFigures>>* groupRows = nullptr) {
    constexpr std::size_t kTwoThreadRows = 200'000;
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.module < b.module; });
    std::vector<ModuleWork> works;
    for (std::size_t first = 0; first < blocks.size();) {
        ModuleWork work;
        work.module = blocks[first].module;
        std::size_t last = first;
        for (; last < blocks.size() && blocks[last].module == work.module; ++last)
            work.sessions += blocks[last].end - blocks[last].begin;
        work.blocks = std::span<const Block>(blocks).subspan(first, last - first);
        works.push_back(std::move(work));
        first = last;
    }
    std::vector<std::size_t> largestFirst(works.size());
    std::iota(largestFirst.begin(), largestFirst.end(), std::size_t{0});
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [&](std::size_t a, std::size_t b) { return works[a].sessions > works[b].sessions; });
    const std::size_t first = alongside ? 1 : 0;
    std::array<Scratch, 2> scratch;
    sharePieces(first + largestFirst.size(), rows.size() >= kTwoThreadRows, [&](std::size_t i, std::size_t worker) {
        if (i < first)
            alongside();
        else
            computeModule(rows, period, rules, perSite, report, scratch[worker], works[largestFirst[i - first]]);
    });

    std::vector<std::pair<std::size_t, SiteFigures>> sites;
    for (ModuleWork& work : works) {
        if (perSite && report.siteNames.size() == 1) report.sites.push_back({report.siteNames.front(), work.figures});
        report.modules.push_back(std::move(work.figures));
        report.daily.insert(report.daily.end(), work.detail.daily.begin(), work.detail.daily.end());
        report.weekly.insert(report.weekly.end(), work.detail.weekly.begin(), work.detail.weekly.end());
        for (auto& site : work.sites) sites.push_back(std::move(site));
        if (groupRows)
            for (auto& [group, figures] : work.groups) (*groupRows)[group].push_back(std::move(figures));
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
void addIdleSeats(const std::optional<Seats>& seats, std::int64_t target, Report& report) {
    if (!seats) return;
    for (const auto& [module, count] : *seats) {
        const bool used = std::any_of(report.modules.begin(), report.modules.end(),
                                      [&](const UseFigures& f) { return f.name == module; });
        if (used) continue;
        UseFigures idle;
        idle.name = module;
        applyLevels(idle, {}, {}, count, target);
        report.modules.push_back(std::move(idle));
    }
    std::sort(report.modules.begin(), report.modules.end(),
              [](const UseFigures& a, const UseFigures& b) { return a.name < b.name; });
}

// Per client (its blocks are together, in name order): sessions, modules and hours. Adds every use to
// `uses` and the union of each client's uses to `clients`, for the totals.
void computeClients(const Sessions& rows, const std::vector<Block>& blocks, Report& report, Changes& uses,
                    Changes& clients) {
    std::vector<Span> spans, sortScratch;
    for (std::size_t first = 0; first < blocks.size();) {
        std::size_t last = first;
        while (last < blocks.size() && blocks[last].client == blocks[first].client) ++last;
        ClientFigures figures;
        figures.name = report.clientNames[blocks[first].client];
        figures.modules = last - first;
        spans.clear();
        for (std::size_t i = blocks[first].begin; i < blocks[last - 1].end; ++i) {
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

// How often each number of uses and of clients was reached, all modules together; with groups, the total's
// scarce time against its p95 and `seats`, given beforehand.
struct TotalLevels {
    Levels uses, clients;
    std::optional<std::int64_t> seats;
    ScarceTime scarce;
};

// All modules together, but for the seats: sessions, clients, peaks and levels, and the average uses by hour
// of the week.
void computeTotal(const Sessions& rows, const std::vector<Block>& blocks, const Period& period, LocalClock& clock,
                  bool withGroups, Report& report, TotalLevels& levels) {
    Changes uses, clients;
    uses.reset(period, rows.size());
    clients.reset(period, rows.size());
    computeClients(rows, blocks, report, uses, clients);
    report.total.sessions = rows.size();
    report.total.clients = report.clients.size();
    const Peak usePeak = sweep(uses, period, {nullptr, &levels.uses, nullptr});
    const Peak clientPeak = sweep(clients, period, {nullptr, &levels.clients, nullptr});
    clients.release();
    if (withGroups) levels.scarce = findScarceTime(uses, period, levels.uses.percentile(95), levels.seats);
    report.total.peakUses = usePeak.value;
    report.total.peakUsesAt = usePeak.at;
    report.total.peakClients = clientPeak.value;
    report.total.peakClientsAt = clientPeak.at;
    fillHourOfWeek(uses, period, clock, report);
}

// All the seats, when every module used in the period has a seat count: uses of a module without seats
// would count against seats that do not cover it. (A module with seats that nobody used has them.)
std::optional<std::int64_t> totalSeatsOf(const std::optional<Seats>& seats, const std::vector<Block>& blocks,
                                         const Report& report) {
    if (!seats || seats->empty()) return std::nullopt;
    for (const Block& block : blocks)
        if (!seats->count(report.moduleNames[block.module])) return std::nullopt;
    std::int64_t total = 0;
    for (const auto& [module, count] : *seats) total += count;
    return total;
}

// Each group's figures over all modules together, against the total's: its kAllModules row. Groups of many
// sessions are shared out between two threads, the largest first.
std::vector<GroupFigures> computeGroupTotals(const Sessions& rows, const std::vector<Block>& blocks,
                                             const Period& period, const Rules& rules, const Report& report,
                                             const ScarceTime& scarce) {
    constexpr std::size_t kTwoThreadRows = 200'000;
    // Each group's clients, each client's sessions (one run of rows: they are by client).
    std::vector<std::vector<std::span<const SessionRow>>> clients(rules.groups);
    for (std::size_t first = 0; first < blocks.size();) {
        std::size_t last = first;
        while (last < blocks.size() && blocks[last].client == blocks[first].client) ++last;
        clients[(*rules.groupOf)[blocks[first].client]].emplace_back(rows.data() + blocks[first].begin,
                                                                     blocks[last - 1].end - blocks[first].begin);
        first = last;
    }
    std::vector<std::size_t> sessions(rules.groups, 0), largestFirst(rules.groups);
    for (std::size_t g = 0; g < rules.groups; ++g)
        for (const auto& ofClient : clients[g]) sessions[g] += ofClient.size();
    std::iota(largestFirst.begin(), largestFirst.end(), std::size_t{0});
    std::stable_sort(largestFirst.begin(), largestFirst.end(),
                     [&](std::size_t a, std::size_t b) { return sessions[a] > sessions[b]; });
    std::vector<GroupFigures> totals(rules.groups);
    std::array<Changes, 2> uses;
    sharePieces(rules.groups, rows.size() >= kTwoThreadRows, [&](std::size_t i, std::size_t worker) {
        const std::size_t g = largestFirst[i];
        totals[g] = groupFigures(clients[g], period, report.total, scarce, uses[worker]);
    });
    return totals;
}

// The groups' rows in their order: each group of the file with its kAllModules row first, then kNoGroup when
// its clients used any module.
void addGroups(std::vector<GroupFigures> totals, std::vector<std::vector<GroupFigures>> moduleRows,
               const ClientGroups& groups, Report& report) {
    for (std::size_t g = 0; g < totals.size(); ++g) {
        const bool none = g == groups.groups.size();
        if (none && totals[g].sessions == 0) continue;
        const std::string& name = none ? std::string(kNoGroup) : groups.groups[g].name;
        totals[g].group = name;
        totals[g].module = kAllModules;
        report.groups.push_back(std::move(totals[g]));
        for (GroupFigures& row : moduleRows[g]) {
            row.group = name;
            report.groups.push_back(std::move(row));
        }
    }
}

}  // namespace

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
    const auto blocks = sortIntoBlocks(rows, data.clients.size(), data.modules.size());
    computeModules(rows, blocks, period, Rules{seats}, false, weekly);
    report.weekly = std::move(weekly.weekly);
    report.weekPeriod = std::move(period);
}

void Coverage::add(const Session& session) {
    from = std::min<Seconds>(from.value_or(session.start), session.start);
    to = std::max<Seconds>(to.value_or(session.end), session.end);
}

bool Coverage::shortOf(const Period& period, LocalClock& clock) const {
    return from && to && (clock.localDay(*from) > period.firstDay || clock.localDay(*to) < period.lastDay);
}

Report computeReport(UsageData data, const Period& period, LocalClock& clock, ReportOptions options) {
    Report report;
    report.period = period;
    report.zone = clock.zoneName();
    report.skipped = data.skipped;
    report.hasSeats = options.seats.has_value();
    report.targetAtSeats = options.targetAtSeats;
    report.hasGroups = options.groups.has_value();
    report.weekPeriod = period;
    report.siteNames = options.siteNames.empty() ? std::vector<std::string>{""} : std::move(options.siteNames);

    Sessions rows = std::move(data.sessions);
    report.siteData.resize(report.siteNames.size());
    for (const Session& session : rows) {
        report.data.add(session);
        if (session.site < report.siteData.size()) report.siteData[session.site].add(session);
    }
    clipToPeriod(rows, period);
    renumberByName(rows, data, report);
    const std::vector<Block> blocks = sortIntoBlocks(rows, report.clientNames.size(), report.moduleNames.size());
    std::vector<std::uint32_t> groupOf;
    if (options.groups) groupOf = options.groups->assign(report.clientNames);
    const Rules rules{options.seats, options.targetAtSeats, options.groups ? &groupOf : nullptr,
                      options.groups ? options.groups->groups.size() + 1 : 0};
    // The totals are one more piece of work beside the modules': they touch only the clients and the total.
    TotalLevels total;
    total.seats = totalSeatsOf(options.seats, blocks, report);
    std::vector<std::vector<GroupFigures>> groupRows(rules.groups);
    computeModules(
        rows, blocks, period, rules, true, report,
        [&] { computeTotal(rows, blocks, period, clock, rules.groupOf != nullptr, report, total); }, &groupRows);
    addIdleSeats(options.seats, options.targetAtSeats, report);
    applyLevels(report.total, total.uses, total.clients, total.seats, options.targetAtSeats);
    if (options.groups)
        addGroups(computeGroupTotals(rows, blocks, period, rules, report, total.scarce), std::move(groupRows),
                  *options.groups, report);
    report.sessions = std::move(rows);
    return report;
}

}  // namespace stats
