#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stats/GroupFile.h"
#include "stats/Levels.h"
#include "stats/Period.h"
#include "stats/TimeText.h"
#include "stats/UsageReader.h"

namespace stats {

// The share of in-use time at the seats that suggested_seats allows unless told otherwise: 5 %.
constexpr std::int64_t kDefaultTargetAtSeats = 500;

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
    std::int64_t suggestedSeats = 0;                  // the fewest seats within the target (Levels::fewestSeats)
};

// The module of a group's figures over all modules together.
constexpr const char* kAllModules = "(all)";

// The figures of one group of clients for one module, or for all modules together (module kAllModules, the
// module's figures then being the total's). Integrals of a count over time are in use-seconds: one use open
// for an hour is 3600.
struct GroupFigures {
    std::string group;
    std::string module;
    std::uint64_t sessions = 0;
    std::uint64_t clients = 0;
    Seconds seconds = 0;
    std::int64_t peakUses = 0;
    Seconds peakUsesAt = 0;
    std::int64_t p95 = 0;
    std::int64_t usesAtModulePeak = 0;  // the group's uses open at the module's peak_uses_at
    Seconds moduleSeconds = 0;          // the module's hours, which hours_share is of
    Seconds busyUse = 0;                // integral of the group's c_g(t) over the module's busy time
    Seconds moduleBusyUse = 0;          // integral of the module's c(t) over it
    std::optional<std::int64_t> seats;  // the module's
    Seconds atSeatsUse = 0;             // integral of c_g(t) over the time with c(t) >= seats
    Seconds moduleAtSeatsUse = 0;       // integral of c(t) over it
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

// What the records read cover: the earliest START and the latest END (or last confirmation of an open
// record) among them, before they are clipped to the period; neither when none was read.
struct Coverage {
    std::optional<Seconds> from;
    std::optional<Seconds> to;
    void add(const Session& session);
    // The data starts after the period's first local day, or ends before its last.
    bool shortOf(const Period& period, LocalClock& clock) const;
};

struct Report {
    Period period;
    Coverage data;                   // all sites
    std::vector<Coverage> siteData;  // indexed by Session::site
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
    std::int64_t targetAtSeats = 0;        // hundredths of a percent, as ReportOptions
    bool hasGroups = false;                // a groups file was read
    // By group in file order, then kNoGroup; each group's kAllModules row first, then its modules by name.
    // A group of the file has its kAllModules row even when unused; kNoGroup only when its clients used any.
    std::vector<GroupFigures> groups;
    Sessions sessions;  // by client, module, pid, start, end
    // Average number of concurrent uses (all modules) per local hour of the week: [Monday 0 .. Sunday 6][hour].
    // Hours of the week that the period does not contain are 0.
    std::array<std::array<double, 24>, 7> hourOfWeek{};
};

// What the figures are computed against, besides the sessions and the period.
struct ReportOptions {
    std::optional<Seats> seats;          // adds the seat figures, and a row for every module with seats
    std::vector<std::string> siteNames;  // names the sites of Session::site; one unnamed site when empty
    std::optional<ClientGroups> groups;  // adds the figures of each group of clients
    std::int64_t targetAtSeats = kDefaultTargetAtSeats;  // for suggested_seats, in hundredths of a percent
};

// The weekly figures over the whole local weeks of `weeks` (usually longer than the report's period), from
// the week of the first session read on: replace report.weekly and report.weekPeriod. Sites are pooled.
void computeWeekly(const UsageData& data, const Period& weeks, LocalClock& clock, const std::optional<Seats>& seats,
                   Report& report);

// Computes every figure of the period from the sessions read, as `options` asks. Cost: linear in the number
// of sessions but for sorts within each client's sessions of a module, plus the seconds of the period for a
// module (or a group's uses of one) that is many against them; many sessions are shared out between two
// threads. Memory: the sessions, in place, and a few bytes a second of the period.
Report computeReport(UsageData data, const Period& period, LocalClock& clock, ReportOptions options);

}  // namespace stats
