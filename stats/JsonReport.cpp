/*
 * Serialises a computed usage Report, and separately the sessions still open, as JSON text for
 * other programs. reportJson writes in a fixed order: period and data coverage, zone, skipped
 * counts and target, then totals. After those come one array per table (modules, clients, daily,
 * weekly, sites, groups) and last the hour-of-week grid. Helpers in the anonymous namespace write
 * the field runs these share. Figures that seatFigures and groupShares have already turned into
 * text go in raw, and empty text becomes null. openUsesJson lists openSessions with how long each
 * has gone unconfirmed, and both results end with a newline.
 */
#include "stats/JsonReport.h"

#include <algorithm>
#include <cstdio>

#include "stats/OpenSessions.h"
#include "stats/Text.h"
#include "util/Json.h"

namespace stats {

namespace {

using util::JsonWriter;

// Figures go to programs: the short escapes, nothing escaped for HTML.
JsonWriter figuresWriter() { return JsonWriter(util::JsonStyle::Plain); }

// A figure already written as text (hours, a share), or null where it is empty.
void optionalFigure(JsonWriter& json, const char* key, const std::string& value) {
    // Non-empty text is inserted verbatim through raw, so it must already be valid JSON number
    // text.
    json.key(key);
    if (value.empty())
        json.null();
    else
        json.raw(value);
}

void peakAtField(JsonWriter& json, const char* key, LocalClock& clock, std::int64_t peak, Seconds at) {
    json.key(key);
    // A peak of zero writes null instead of the time of an instant that never saw a use.
    if (peak > 0)
        json.string(clock.text(at));
    else
        json.null();
}

void skippedField(JsonWriter& json, const Skipped& skipped) {
    json.key("skipped").beginObject();
    json.key("bad_time").integer(skipped.badTime);
    json.key("end_before_start").integer(skipped.endBeforeStart);
    json.endObject();
}

// The fields a module's figures and a group's begin with.
template <typename Figures>
void sessionFields(JsonWriter& json, const Figures& f, LocalClock& clock) {
    // Shared by UseFigures and GroupFigures, so each type must carry sessions, clients, seconds,
    // peakUses and peakUsesAt.
    json.key("sessions").integer(f.sessions);
    json.key("clients").integer(f.clients);
    json.key("hours").raw(hoursText(f.seconds));
    json.key("peak_uses").integer(f.peakUses);
    peakAtField(json, "peak_uses_at", clock, f.peakUses, f.peakUsesAt);
}

// A module's figures (or a site's of one, or the total's); `pooled` adds the seats suggested for its pool.
void useFields(JsonWriter& json, const UseFigures& f, const Report& report, LocalClock& clock, bool pooled) {
    sessionFields(json, f, clock);
    json.key("peak_clients").integer(f.peakClients);
    peakAtField(json, "peak_clients_at", clock, f.peakClients, f.peakClientsAt);
    json.key("in_use_hours").raw(hoursText(f.inUseSeconds));
    // One pair of keys per entry of kPercentiles, e.g. an entry of 95 gives "p95" and
    // "client_p95"; usePercentiles and clientPercentiles are indexed in step with it.
    for (std::size_t i = 0; i < kPercentiles.size(); ++i) {
        const std::string key = "p" + std::to_string(kPercentiles[i]);
        json.key(key).integer(f.usePercentiles[i]);
        json.key("client_" + key).integer(f.clientPercentiles[i]);
    }
    // Fraction form matches the "_fraction" keys; any figure seatFigures leaves empty is written
    // as null.
    const SeatFigures seat = seatFigures(f, report, ShareForm::Fraction);
    optionalFigure(json, "seats", seat.seats);
    optionalFigure(json, "utilisation_fraction", seat.utilisation);
    optionalFigure(json, "hours_at_seats", seat.hoursAtSeats);
    optionalFigure(json, "share_at_seats_fraction", seat.shareAtSeats);
    optionalFigure(json, "hours_over_seats", seat.hoursOverSeats);
    // The totals pass pooled as false, so only module and site entries carry suggested_seats and
    // seats_to_spare.
    if (!pooled) return;
    json.key("suggested_seats").integer(f.suggestedSeats);
    optionalFigure(json, "seats_to_spare", seat.seatsToSpare);
}

void groupFields(JsonWriter& json, const GroupFigures& g, LocalClock& clock) {
    json.key("group").string(g.group);
    json.key("module").string(g.module);
    sessionFields(json, g, clock);
    json.key("p95").integer(g.p95);
    json.key("uses_at_module_peak").integer(g.usesAtModulePeak);
    const GroupShares shares = groupShares(g, ShareForm::Fraction);
    optionalFigure(json, "hours_share_fraction", shares.hoursShare);
    optionalFigure(json, "busy_share_fraction", shares.busyShare);
    optionalFigure(json, "use_hours_at_seats", shares.useHoursAtSeats);
    optionalFigure(json, "share_at_seats_fraction", shares.shareAtSeats);
}

// An array member with every element on a line of its own, each an object of the fields `fields` writes.
template <typename List, typename Fields>
void listField(JsonWriter& json, const char* key, const List& list, Fields fields) {
    // The break before the key and before each element puts every element on its own line, while
    // the closing bracket follows the last element directly.
    json.lineBreak().key(key).beginArray();
    for (const auto& item : list) {
        json.lineBreak().beginObject();
        fields(item);
        json.endObject();
    }
    json.endArray();
}

// "data_from" and "data_to": local times, null when no record was read.
void coverageFields(JsonWriter& json, const Coverage& coverage, LocalClock& clock) {
    // Both keys are always written, data_from first; a missing instant gives null.
    for (const auto& [key, instant] : {std::pair{"data_from", coverage.from}, std::pair{"data_to", coverage.to}}) {
        json.key(key);
        if (instant)
            json.string(clock.text(*instant));
        else
            json.null();
    }
}

const Coverage& siteCoverage(const Report& report, const std::string& site) {
    // siteNames and siteData are read in parallel, bounded by both sizes; a site with no matching
    // name falls back to the whole report's coverage.
    for (std::size_t i = 0; i < report.siteNames.size() && i < report.siteData.size(); ++i) {
        if (report.siteNames[i] == site) return report.siteData[i];
    }
    return report.data;
}

}  // namespace

std::string reportJson(const Report& report, LocalClock& clock) {
    JsonWriter json = figuresWriter();
    json.beginObject();
    json.key("period").beginObject();
    json.key("from").string(formatDate(report.period.firstDay));
    json.key("to").string(formatDate(report.period.lastDay));
    coverageFields(json, report.data, clock);
    json.endObject();
    json.key("time_zone").string(report.zone);
    skippedField(json, report.skipped);
    // Null when percentNumberText gives empty text for the target.
    optionalFigure(json, "target_at_seats_percent", percentNumberText(report.targetAtSeats));
    json.key("totals").beginObject();
    // The number of module entries, written before the totals' own figures.
    json.key("modules").integer(report.modules.size());
    useFields(json, report.total, report, clock, false);
    json.endObject();
    listField(json, "modules", report.modules, [&](const UseFigures& f) {
        json.key("module").string(f.name);
        useFields(json, f, report, clock, true);
    });
    listField(json, "clients", report.clients, [&](const ClientFigures& f) {
        json.key("client").string(f.name);
        json.key("sessions").integer(f.sessions);
        json.key("modules").integer(f.modules);
        json.key("hours").raw(hoursText(f.seconds));
    });
    listField(json, "daily", report.daily, [&](const DailyFigures& f) {
        json.key("date").string(formatDate(f.day));
        json.key("module").string(f.module);
        json.key("sessions").integer(f.sessions);
        json.key("hours").raw(hoursText(f.seconds));
        json.key("peak_uses").integer(f.peakUses);
    });
    listField(json, "weekly", report.weekly, [&](const WeeklyFigures& f) {
        // f.week indexes weekPeriod.weekFirstDays, and the week is named by the ISO week of its
        // first day.
        json.key("week").string(isoWeekText(report.weekPeriod.weekFirstDays[f.week]));
        json.key("module").string(f.module);
        json.key("sessions").integer(f.sessions);
        json.key("clients").integer(f.clients);
        json.key("hours").raw(hoursText(f.seconds));
        json.key("peak_uses").integer(f.peakUses);
        json.key("p95").integer(f.p95);
        // Weeks whose seats value tests false get null, passed as empty text to optionalFigure.
        optionalFigure(json, "hours_at_seats", f.seats ? hoursText(f.atSeatsSeconds) : "");
    });
    listField(json, "sites", report.sites, [&](const SiteFigures& f) {
        json.key("site").string(f.site);
        coverageFields(json, siteCoverage(report, f.site), clock);
        json.key("module").string(f.figures.name);
        useFields(json, f.figures, report, clock, true);
    });
    listField(json, "groups", report.groups, [&](const GroupFigures& g) { groupFields(json, g, clock); });
    // days gives the row labels; average_uses holds one row per entry of report.hourOfWeek, each
    // on its own line, every average fixed at two decimals.
    json.lineBreak().key("hour_of_week").beginObject();
    json.key("days").beginArray();
    for (const char* day : kWeekdays) json.string(day);
    json.endArray();
    json.key("average_uses").beginArray();
    for (const auto& day : report.hourOfWeek) {
        json.lineBreak().beginArray();
        for (const double uses : day) json.fixed(uses, 2);
        json.endArray();
    }
    // Closes average_uses, then hour_of_week, then the outer object.
    json.endArray().endObject().endObject();
    return json.take() + "\n";
}

std::string openUsesJson(const UsageData& data, LocalClock& clock, Seconds now,
                         const std::vector<std::string>& siteNames) {
    JsonWriter json = figuresWriter();
    json.beginObject();
    json.key("now").string(clock.text(now));
    json.key("time_zone").string(clock.zoneName());
    json.key("stale_after_seconds").integer(kStaleLimit);
    skippedField(json, data.skipped);
    json.key("open").beginArray();
    for (const Session* open : openSessions(data)) {
        const Session& s = *open;
        // Time since the last confirmation, clamped at zero when the end lies after now; e.g. now
        // 1000 and end 700 give 300.
        const Seconds unconfirmed = std::max<Seconds>(0, now - s.end);
        json.lineBreak().beginObject();
        // The site key appears only when there is more than one site name; s.site indexes
        // siteNames.
        if (siteNames.size() > 1) json.key("site").string(siteNames[s.site]);
        json.key("client").string(data.clients[s.client]);
        json.key("module").string(data.modules[s.module]);
        json.key("pid").integer(s.pid);
        json.key("since").string(clock.text(s.start));
        json.key("last_confirmed").string(clock.text(s.end));
        json.key("unconfirmed_seconds").integer(unconfirmed);
        // Strictly greater: a session unconfirmed for exactly kStaleLimit seconds is not stale.
        json.key("stale").boolean(unconfirmed > kStaleLimit);
        json.endObject();
    }
    json.endArray().endObject();
    return json.take() + "\n";
}

}  // namespace stats
