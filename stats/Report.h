#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "stats/TimeText.h"
#include "stats/UsageReader.h"

namespace stats {

// Whole local days firstDay..lastDay, i.e. the instants [begin, end).
struct Period {
    Day firstDay = 0;
    Day lastDay = 0;
    Seconds begin = 0;
    Seconds end = 0;
    std::vector<Seconds> dayStarts;  // the start of every day, then `end`

    static Period ofDays(Day firstDay, Day lastDay, LocalClock& clock);
    std::size_t days() const { return dayStarts.size() - 1; }
    // Index of the day holding the instant; the instant must lie in [begin, end].
    std::size_t dayIndex(Seconds instant) const;
};

// The figures of one module, or of all modules together. A peak of 0 has no instant (at == 0, hasPeak false).
struct UseFigures {
    std::string name;
    std::uint64_t sessions = 0;
    std::uint64_t clients = 0;
    Seconds seconds = 0;
    std::int64_t peakUses = 0;
    Seconds peakUsesAt = 0;
    std::int64_t peakClients = 0;
    Seconds peakClientsAt = 0;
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
    std::vector<SessionRow> sessions;      // by client, module, pid, start, end
    // Average number of concurrent uses (all modules) per local hour of the week: [Monday 0 .. Sunday 6][hour].
    // Hours of the week that the period does not contain are 0.
    std::array<std::array<double, 24>, 7> hourOfWeek{};
};

// Computes every figure of the period from the sessions read. Cost: n log n in the number of sessions, plus
// the days and quarter hours of the period.
Report computeReport(UsageData data, const Period& period, LocalClock& clock);

}  // namespace stats
