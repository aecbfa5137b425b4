#include "stats/JsonReport.h"

#include <algorithm>
#include <cstdio>

#include "stats/OpenSessions.h"
#include "stats/Text.h"
#include "util/Json.h"

namespace stats {

namespace {

// Figures go to programs: the short escapes, nothing escaped for HTML.
void appendJsonString(std::string& out, std::string_view text) {
    util::appendJsonString(out, text, util::JsonStyle::Plain);
}

void appendJsonField(std::string& out, const char* key, std::string_view text) {
    appendJsonString(out, key);
    out += ':';
    appendJsonString(out, text);
}

void appendJsonField(std::string& out, const char* key, std::int64_t value) {
    appendJsonString(out, key);
    out += ':';
    appendNumber(out, value);
}

// Hours as a JSON number with two decimals.
void appendJsonHours(std::string& out, const char* key, Seconds seconds) {
    appendJsonString(out, key);
    out += ':';
    out += hoursText(seconds);
}

void appendJsonPeakAt(std::string& out, const char* key, LocalClock& clock, std::int64_t peak, Seconds at) {
    appendJsonString(out, key);
    out += ':';
    if (peak > 0)
        appendJsonString(out, clock.text(at));
    else
        out += "null";
}

void appendJsonSkipped(std::string& out, const Skipped& skipped) {
    out += "\"skipped\":{";
    appendJsonField(out, "bad_time", static_cast<std::int64_t>(skipped.badTime));
    out += ',';
    appendJsonField(out, "end_before_start", static_cast<std::int64_t>(skipped.endBeforeStart));
    out += '}';
}

void appendJsonOptional(std::string& out, const char* key, const std::string& value) {
    appendJsonString(out, key);
    out += ':';
    out += value.empty() ? "null" : value;
}

// A module's figures (or a site's of one, or the total's); `pooled` adds the seats suggested for its pool.
void appendJsonUses(std::string& out, const UseFigures& f, const Report& report, LocalClock& clock, bool pooled) {
    appendJsonField(out, "sessions", static_cast<std::int64_t>(f.sessions));
    out += ',';
    appendJsonField(out, "clients", static_cast<std::int64_t>(f.clients));
    out += ',';
    appendJsonHours(out, "hours", f.seconds);
    out += ',';
    appendJsonField(out, "peak_uses", f.peakUses);
    out += ',';
    appendJsonPeakAt(out, "peak_uses_at", clock, f.peakUses, f.peakUsesAt);
    out += ',';
    appendJsonField(out, "peak_clients", f.peakClients);
    out += ',';
    appendJsonPeakAt(out, "peak_clients_at", clock, f.peakClients, f.peakClientsAt);
    out += ',';
    appendJsonHours(out, "in_use_hours", f.inUseSeconds);
    for (std::size_t i = 0; i < kPercentiles.size(); ++i) {
        const std::string key = "p" + std::to_string(kPercentiles[i]);
        out += ',';
        appendJsonField(out, key.c_str(), f.usePercentiles[i]);
        out += ',';
        appendJsonField(out, ("client_" + key).c_str(), f.clientPercentiles[i]);
    }
    const SeatFigures seat = seatFigures(f, report, ShareForm::Fraction);
    out += ',';
    appendJsonOptional(out, "seats", seat.seats);
    out += ',';
    appendJsonOptional(out, "utilisation_fraction", seat.utilisation);
    out += ',';
    appendJsonOptional(out, "hours_at_seats", seat.hoursAtSeats);
    out += ',';
    appendJsonOptional(out, "share_at_seats_fraction", seat.shareAtSeats);
    out += ',';
    appendJsonOptional(out, "hours_over_seats", seat.hoursOverSeats);
    if (!pooled) return;
    out += ',';
    appendJsonField(out, "suggested_seats", f.suggestedSeats);
    out += ',';
    appendJsonOptional(out, "seats_to_spare", seat.seatsToSpare);
}

void appendJsonGroup(std::string& out, const GroupFigures& g, LocalClock& clock) {
    appendJsonField(out, "group", g.group);
    out += ',';
    appendJsonField(out, "module", g.module);
    out += ',';
    appendJsonField(out, "sessions", static_cast<std::int64_t>(g.sessions));
    out += ',';
    appendJsonField(out, "clients", static_cast<std::int64_t>(g.clients));
    out += ',';
    appendJsonHours(out, "hours", g.seconds);
    out += ',';
    appendJsonField(out, "peak_uses", g.peakUses);
    out += ',';
    appendJsonPeakAt(out, "peak_uses_at", clock, g.peakUses, g.peakUsesAt);
    out += ',';
    appendJsonField(out, "p95", g.p95);
    out += ',';
    appendJsonField(out, "uses_at_module_peak", g.usesAtModulePeak);
    const GroupShares shares = groupShares(g, ShareForm::Fraction);
    out += ',';
    appendJsonOptional(out, "hours_share_fraction", shares.hoursShare);
    out += ',';
    appendJsonOptional(out, "busy_share_fraction", shares.busyShare);
    out += ',';
    appendJsonOptional(out, "use_hours_at_seats", shares.useHoursAtSeats);
    out += ',';
    appendJsonOptional(out, "share_at_seats_fraction", shares.shareAtSeats);
}

// "data_from" and "data_to": local times, null when no record was read.
void appendJsonCoverage(std::string& out, const Coverage& coverage, LocalClock& clock) {
    auto add = [&](const char* key, const std::optional<Seconds>& instant) {
        if (instant)
            appendJsonField(out, key, clock.text(*instant));
        else
            appendJsonOptional(out, key, "");
    };
    add("data_from", coverage.from);
    out += ',';
    add("data_to", coverage.to);
}

const Coverage& siteCoverage(const Report& report, const std::string& site) {
    for (std::size_t i = 0; i < report.siteNames.size() && i < report.siteData.size(); ++i) {
        if (report.siteNames[i] == site) return report.siteData[i];
    }
    return report.data;
}

}  // namespace

std::string reportJson(const Report& report, LocalClock& clock) {
    std::string out = "{\"period\":{";
    appendJsonField(out, "from", formatDate(report.period.firstDay));
    out += ',';
    appendJsonField(out, "to", formatDate(report.period.lastDay));
    out += ',';
    appendJsonCoverage(out, report.data, clock);
    out += "},";
    appendJsonField(out, "time_zone", report.zone);
    out += ',';
    appendJsonSkipped(out, report.skipped);
    out += ',';
    appendJsonOptional(out, "target_at_seats_percent", percentNumberText(report.targetAtSeats));
    out += ",\"totals\":{";
    appendJsonField(out, "modules", static_cast<std::int64_t>(report.modules.size()));
    out += ',';
    appendJsonUses(out, report.total, report, clock, false);
    out += "},\n\"modules\":[";
    for (std::size_t i = 0; i < report.modules.size(); ++i) {
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "module", report.modules[i].name);
        out += ',';
        appendJsonUses(out, report.modules[i], report, clock, true);
        out += '}';
    }
    out += "],\n\"clients\":[";
    for (std::size_t i = 0; i < report.clients.size(); ++i) {
        const ClientFigures& f = report.clients[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "client", f.name);
        out += ',';
        appendJsonField(out, "sessions", static_cast<std::int64_t>(f.sessions));
        out += ',';
        appendJsonField(out, "modules", static_cast<std::int64_t>(f.modules));
        out += ',';
        appendJsonHours(out, "hours", f.seconds);
        out += '}';
    }
    out += "],\n\"daily\":[";
    for (std::size_t i = 0; i < report.daily.size(); ++i) {
        const DailyFigures& f = report.daily[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "date", formatDate(f.day));
        out += ',';
        appendJsonField(out, "module", f.module);
        out += ',';
        appendJsonField(out, "sessions", static_cast<std::int64_t>(f.sessions));
        out += ',';
        appendJsonHours(out, "hours", f.seconds);
        out += ',';
        appendJsonField(out, "peak_uses", f.peakUses);
        out += '}';
    }
    out += "],\n\"weekly\":[";
    for (std::size_t i = 0; i < report.weekly.size(); ++i) {
        const WeeklyFigures& f = report.weekly[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "week", isoWeekText(report.weekPeriod.weekFirstDays[f.week]));
        out += ',';
        appendJsonField(out, "module", f.module);
        out += ',';
        appendJsonField(out, "sessions", static_cast<std::int64_t>(f.sessions));
        out += ',';
        appendJsonField(out, "clients", static_cast<std::int64_t>(f.clients));
        out += ',';
        appendJsonHours(out, "hours", f.seconds);
        out += ',';
        appendJsonField(out, "peak_uses", f.peakUses);
        out += ',';
        appendJsonField(out, "p95", f.p95);
        out += ',';
        appendJsonOptional(out, "hours_at_seats", f.seats ? hoursText(f.atSeatsSeconds) : "");
        out += '}';
    }
    out += "],\n\"sites\":[";
    for (std::size_t i = 0; i < report.sites.size(); ++i) {
        const SiteFigures& f = report.sites[i];
        out += i ? ",\n{" : "\n{";
        appendJsonField(out, "site", f.site);
        out += ',';
        appendJsonCoverage(out, siteCoverage(report, f.site), clock);
        out += ',';
        appendJsonField(out, "module", f.figures.name);
        out += ',';
        appendJsonUses(out, f.figures, report, clock, true);
        out += '}';
    }
    out += "],\n\"groups\":[";
    for (std::size_t i = 0; i < report.groups.size(); ++i) {
        out += i ? ",\n{" : "\n{";
        appendJsonGroup(out, report.groups[i], clock);
        out += '}';
    }
    out += "],\n\"hour_of_week\":{\"days\":[";
    for (int d = 0; d < 7; ++d) {
        if (d) out += ',';
        appendJsonString(out, kWeekdays[d]);
    }
    out += "],\"average_uses\":[";
    for (int d = 0; d < 7; ++d) {
        out += d ? ",\n[" : "\n[";
        for (int h = 0; h < 24; ++h) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%s%.2f", h ? "," : "", report.hourOfWeek[d][h]);
            out += buffer;
        }
        out += ']';
    }
    out += "]}}\n";
    return out;
}

std::string openUsesJson(const UsageData& data, LocalClock& clock, Seconds now,
                         const std::vector<std::string>& siteNames) {
    std::string out = "{";
    appendJsonField(out, "now", clock.text(now));
    out += ',';
    appendJsonField(out, "time_zone", clock.zoneName());
    out += ',';
    appendJsonField(out, "stale_after_seconds", kStaleLimit);
    out += ',';
    appendJsonSkipped(out, data.skipped);
    out += ",\"open\":[";
    const auto open = openSessions(data);
    for (std::size_t i = 0; i < open.size(); ++i) {
        const Session& s = *open[i];
        const Seconds unconfirmed = std::max<Seconds>(0, now - s.end);
        out += i ? ",\n{" : "\n{";
        if (siteNames.size() > 1) {
            appendJsonField(out, "site", siteNames[s.site]);
            out += ',';
        }
        appendJsonField(out, "client", data.clients[s.client]);
        out += ',';
        appendJsonField(out, "module", data.modules[s.module]);
        out += ',';
        appendJsonField(out, "pid", s.pid);
        out += ',';
        appendJsonField(out, "since", clock.text(s.start));
        out += ',';
        appendJsonField(out, "last_confirmed", clock.text(s.end));
        out += ',';
        appendJsonField(out, "unconfirmed_seconds", unconfirmed);
        out += unconfirmed > kStaleLimit ? ",\"stale\":true}" : ",\"stale\":false}";
    }
    out += "]}\n";
    return out;
}

}  // namespace stats
