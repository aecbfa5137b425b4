#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stats/Levels.h"
#include "stats/Period.h"
#include "stats/TimeText.h"
#include "stats/UsageReader.h"

namespace stats {

// Owned seats per module name. Positive counts only.
using Seats = std::map<std::string, std::int64_t>;

// The figures of one module, or of all modules together. A peak of 0 has no instant: its time (peakUsesAt,
// peakClientsAt) stays 0 and is written empty.
struct UseFigures {
    std::string name;
    std::uint64_t sessions = 0;
    std::uint64_t clients = 0;
    Seconds seconds = 0;
    std::int64_t peakUses = 0;
    Seconds peakUsesAt = 0;
    std::int64_t peakClients = 0;
    Seconds peakClientsAt = 0;
    Seconds inUseSeconds = 0;                         // time with at least one use
    std::array<std::int64_t, 4> usePercentiles{};     // of concurrent uses, as kPercentiles
    std::array<std::int64_t, 4> clientPercentiles{};  // of distinct clients, as kPercentiles
    std::optional<std::int64_t> seats;                // owned seats, when known
    Seconds atSeatsSeconds = 0;                       // time with uses >= seats
    Seconds overSeatsSeconds = 0;                     // time with uses > seats
};

struct ClientFigures {
    std::string name;
    std::uint64_t sessions = 0;
    std::uint64_t modules = 0;
    Seconds seconds = 0;
};

struct DailyFigures {
    Day day = 0;
    std::string module;
    std::uint64_t sessions = 0;
    Seconds seconds = 0;
    std::int64_t peakUses = 0;
};

struct WeeklyFigures {
    std::size_t week = 0;  // index into Period::weekStarts
    std::string module;
    std::uint64_t sessions = 0;
    std::uint64_t clients = 0;
    Seconds seconds = 0;
    std::int64_t peakUses = 0;
    std::int64_t p95 = 0;
    std::optional<std::int64_t> seats;
    Seconds atSeatsSeconds = 0;
};

// A module's figures within one site (database).
struct SiteFigures {
    std::string site;
    UseFigures figures;
};

// A session clipped to the period.
using SessionRow = Session;

struct Report {
    Period period;
    std::string zone;
    Skipped skipped;
    std::vector<std::string> clientNames;  // indexed by SessionRow::client
    std::vector<std::string> moduleNames;  // indexed by SessionRow::module
    std::vector<UseFigures> modules;       // by module name, byte order
    UseFigures total;                      // all modules; name empty
    std::vector<ClientFigures> clients;    // by client name, byte order
    std::vector<DailyFigures> daily;       // by date, then module
    std::vector<WeeklyFigures> weekly;     // by week, then module
    Period weekPeriod;                     // the weeks of `weekly`: the period's, or longer (computeWeekly)
    std::vector<std::string> siteNames;    // indexed by Session::site
    std::vector<SiteFigures> sites;        // by site (in the order given), then module
    bool hasSeats = false;                 // a seat file was read
    Sessions sessions;                     // by client, module, pid, start, end
    // Average number of concurrent uses (all modules) per local hour of the week: [Monday 0 .. Sunday 6][hour].
    // Hours of the week that the period does not contain are 0.
    std::array<std::array<double, 24>, 7> hourOfWeek{};
};

// The weekly figures over the whole local weeks of `weeks` (usually longer than the report's period), from
// the week of the first session read on: replace report.weekly and report.weekPeriod. Sites are pooled.
void computeWeekly(const UsageData& data, const Period& weeks, LocalClock& clock, const std::optional<Seats>& seats,
                   Report& report);

// Computes every figure of the period from the sessions read. `seats` adds the seat figures (and a row for
// every module with seats, used or not); `siteNames` names the sites of Session::site (one unnamed site when
// empty). Cost: linear in the number of sessions but for sorts within each client's sessions of a module,
// plus the seconds of the period for a module whose uses are many against them; many sessions are shared
// out between two threads. Memory: the sessions, in place, and a few bytes a second of the period.
Report computeReport(UsageData data, const Period& period, LocalClock& clock, const std::optional<Seats>& seats = {},
                     std::vector<std::string> siteNames = {});

}  // namespace stats
