/*
 * Builds the text of each CSV file from a finished Report and writes them all into one folder.
 * Each function makes a header and then one row per entry of the matching report list. Names and
 * the time zone pass through validUtf8 and appendCsvField, while the tool's own numbers are
 * appended as they are. writeCsvFolder creates the folder and hands writeFile a producer for each
 * file. Most files are produced as one string; sessions.csv is streamed in chunks through the same
 * write callback.
 */
#include "stats/CsvFiles.h"

#include <filesystem>

#include "stats/OutputFile.h"
#include "stats/SessionsCsv.h"
#include "stats/Text.h"

namespace stats {

std::string modulesCsv(const Report& report, LocalClock& clock) {
    // The header and the row appends below must list the same columns in the same order.
    std::string out =
        "module,sessions,clients,hours,peak_uses,peak_uses_at,peak_clients,peak_clients_at,p50,p90,p95,p99,seats,"
        "utilisation_fraction,hours_at_seats,share_at_seats_fraction,hours_over_seats,suggested_seats,seats_to_spare\n";
    for (const UseFigures& f : report.modules) {
        appendCsvField(out, validUtf8(f.name));
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.clients) + ',' + hoursText(f.seconds) + ',' +
               std::to_string(f.peakUses) + ',' + peakAt(clock, f.peakUses, f.peakUsesAt) + ',' +
               std::to_string(f.peakClients) + ',' + peakAt(clock, f.peakClients, f.peakClientsAt);
        // The header names p50, p90, p95 and p99, so this writes one column for each entry of
        // usePercentiles, and that count must stay four.
        for (const std::int64_t p : f.usePercentiles) out += ',' + std::to_string(p);
        // The seat columns come already formatted as text, with shares in fraction form.
        const SeatFigures seat = seatFigures(f, report, ShareForm::Fraction);
        out += ',' + seat.seats + ',' + seat.utilisation + ',' + seat.hoursAtSeats + ',' + seat.shareAtSeats + ',' +
               seat.hoursOverSeats + ',' + std::to_string(f.suggestedSeats) + ',' + seat.seatsToSpare + '\n';
    }
    return out;
}

std::string weeklyCsv(const Report& report) {
    std::string out = "week,module,sessions,clients,hours,peak_uses,p95,hours_at_seats\n";
    for (const WeeklyFigures& f : report.weekly) {
        // f.week is an index into weekPeriod.weekFirstDays; that week's first day is written as
        // ISO week text.
        out += isoWeekText(report.weekPeriod.weekFirstDays[f.week]) + ',';
        appendCsvField(out, validUtf8(f.module));
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.clients) + ',' + hoursText(f.seconds) + ',' +
               std::to_string(f.peakUses) + ',' + std::to_string(f.p95) + ',' +
               (f.seats ? hoursText(f.atSeatsSeconds) : "") + '\n';
    }
    return out;
}

std::string sitesCsv(const Report& report, LocalClock& clock) {
    std::string out = "site,module,sessions,clients,hours,peak_uses,peak_uses_at,p95\n";
    for (const SiteFigures& s : report.sites) {
        const UseFigures& f = s.figures;
        appendCsvField(out, validUtf8(s.site));
        out += ',';
        appendCsvField(out, validUtf8(f.name));
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.clients) + ',' + hoursText(f.seconds) + ',' +
               std::to_string(f.peakUses) + ',' + peakAt(clock, f.peakUses, f.peakUsesAt) + ',' +
               std::to_string(f.usePercentiles[2]) + '\n';
    }
    return out;
}

std::string groupsCsv(const Report& report, LocalClock& clock) {
    std::string out =
        "group,module,sessions,clients,hours,peak_uses,peak_uses_at,p95,uses_at_module_peak,hours_share_fraction,"
        "busy_share_fraction,use_hours_at_seats,share_at_seats_fraction\n";
    for (const GroupFigures& g : report.groups) {
        appendCsvField(out, validUtf8(g.group));
        out += ',';
        appendCsvField(out, validUtf8(g.module));
        // The group's shares are formatted as fractions, as in the seat columns of modules.csv.
        const GroupShares shares = groupShares(g, ShareForm::Fraction);
        out += ',' + std::to_string(g.sessions) + ',' + std::to_string(g.clients) + ',' + hoursText(g.seconds) + ',' +
               std::to_string(g.peakUses) + ',' + peakAt(clock, g.peakUses, g.peakUsesAt) + ',' +
               std::to_string(g.p95) + ',' + std::to_string(g.usesAtModulePeak) + ',' + shares.hoursShare + ',' +
               shares.busyShare + ',' + shares.useHoursAtSeats + ',' + shares.shareAtSeats + '\n';
    }
    return out;
}

std::string clientsCsv(const Report& report) {
    std::string out = "client,sessions,modules,hours\n";
    for (const ClientFigures& f : report.clients) {
        appendCsvField(out, validUtf8(f.name));
        out += ',' + std::to_string(f.sessions) + ',' + std::to_string(f.modules) + ',' + hoursText(f.seconds) + '\n';
    }
    return out;
}

std::string dailyCsv(const Report& report) {
    std::string out = "date,module,sessions,hours,peak_uses\n";
    for (const DailyFigures& f : report.daily) {
        out += formatDate(f.day) + ',';
        appendCsvField(out, validUtf8(f.module));
        out += ',' + std::to_string(f.sessions) + ',' + hoursText(f.seconds) + ',' + std::to_string(f.peakUses) + '\n';
    }
    return out;
}

bool writeSessionsCsv(const Report& report, LocalClock& clock, const std::function<bool(const std::string&)>& write) {
    return writeSessionsCsvText(report, clock, write);
}

std::string sessionsCsv(const Report& report, LocalClock& clock) {
    std::string all;
    // Collects every chunk into one string; the callback always returns true, so no chunk is
    // refused.
    writeSessionsCsv(report, clock, [&](const std::string& chunk) {
        all += chunk;
        return true;
    });
    return all;
}

std::string summaryCsv(const Report& report, LocalClock& clock) {
    const UseFigures& t = report.total;
    std::string out = "key,value\n";
    // The tool's own numbers, dates and times as they are; only the time zone's name is a text field.
    auto add = [&](const char* key, const std::string& value) {
        out += key;
        out += ',';
        out += value;
        out += '\n';
    };
    add("from", formatDate(report.period.firstDay));
    add("to", formatDate(report.period.lastDay));
    // The data range is written only when the report has one; otherwise the value after the comma
    // is empty.
    add("data_from", report.data.from ? clock.text(*report.data.from) : "");
    add("data_to", report.data.to ? clock.text(*report.data.to) : "");
    // Written by hand because the time zone is the one text value of this file and must go through
    // appendCsvField, unlike the values given to add.
    out += "time_zone,";
    appendCsvField(out, validUtf8(report.zone));
    out += '\n';
    add("sessions", std::to_string(t.sessions));
    add("clients", std::to_string(t.clients));
    add("modules", std::to_string(report.modules.size()));
    add("hours", hoursText(t.seconds));
    add("peak_uses", std::to_string(t.peakUses));
    add("peak_uses_at", peakAt(clock, t.peakUses, t.peakUsesAt));
    add("peak_clients", std::to_string(t.peakClients));
    add("peak_clients_at", peakAt(clock, t.peakClients, t.peakClientsAt));
    add("skipped_bad_time", std::to_string(report.skipped.badTime));
    add("skipped_end_before_start", std::to_string(report.skipped.endBeforeStart));
    add("sites", std::to_string(report.siteNames.size()));
    // One row per percentile, its key built from the number: 95 gives "p95".
    for (std::size_t i = 0; i < kPercentiles.size(); ++i)
        add(("p" + std::to_string(kPercentiles[i])).c_str(), std::to_string(t.usePercentiles[i]));
    const SeatFigures seat = seatFigures(t, report, ShareForm::Fraction);
    add("seats", seat.seats);
    add("utilisation_fraction", seat.utilisation);
    add("hours_at_seats", seat.hoursAtSeats);
    add("share_at_seats_fraction", seat.shareAtSeats);
    add("hours_over_seats", seat.hoursOverSeats);
    return out;
}

base::Status writeCsvFolder(const Report& report, LocalClock& clock, const std::string& folder) {
    std::error_code failure;
    // An existing folder is not a failure: create_directories then leaves failure clear.
    std::filesystem::create_directories(folder, failure);
    if (failure) return base::Status::failure(folder, failure.value());
    const std::filesystem::path dir(folder);
    // Wraps text that is already finished into a producer that hands it to write in a single call.
    auto text = [](const std::string& content) {
        return [content](const std::function<bool(const std::string&)>& write) { return write(content); };
    };
    // In this order; the first failure ends it, and each file's text is made only when its turn comes.
    base::Status written = writeFile(dir / "modules.csv", text(modulesCsv(report, clock)));
    if (written.ok()) written = writeFile(dir / "clients.csv", text(clientsCsv(report)));
    if (written.ok()) written = writeFile(dir / "daily.csv", text(dailyCsv(report)));
    if (written.ok())
        written = writeFile(dir / "sessions.csv", [&](const std::function<bool(const std::string&)>& write) {
            return writeSessionsCsv(report, clock, write);
        });
    if (written.ok()) written = writeFile(dir / "summary.csv", text(summaryCsv(report, clock)));
    if (written.ok()) written = writeFile(dir / "weekly.csv", text(weeklyCsv(report)));
    if (written.ok()) written = writeFile(dir / "sites.csv", text(sitesCsv(report, clock)));
    if (written.ok()) written = writeFile(dir / "groups.csv", text(groupsCsv(report, clock)));
    // The status of the first file that failed, or success when all eight were written.
    return written;
}

}  // namespace stats
