/*
 * Builds the plain-text reports: the modules table with its totals and notes, the groups table and
 * the open-sessions table. Each one gathers rows of cell strings, header first, and passes them to
 * textTable. textTable pads every column to its widest cell in terminal columns, so wide
 * characters stay aligned. Names go through terminalText before they reach a cell. Seat columns
 * appear only when the report has seats, and a site column only with more than one site.
 */
#include "stats/TextTable.h"

#include <algorithm>
#include <cstdio>

#include "stats/OpenSessions.h"
#include "stats/Text.h"

namespace stats {
namespace {

// A plain text table: the first `leftColumns` columns left-aligned, the others right-aligned.
std::string textTable(const std::vector<std::vector<std::string>>& rows, std::size_t leftColumns) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length, so widths grows to the longest row. Each column's width is
        // its widest cell measured by displayWidth, not in bytes.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // widths[c] includes this very cell, so the pad is never negative.
            const std::string pad(widths[c] - displayWidth(row[c]), ' ');
            if (c > 0) line += "  ";
            line += c < leftColumns ? row[c] + pad : pad + row[c];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // Lines go out without trailing spaces, which a padded left column or empty right cells
        // would leave.
        out += line + '\n';
    }
    return out;
}

std::string periodText(const Report& report) {
    return formatDate(report.period.firstDay) + " to " + formatDate(report.period.lastDay) + " (" + report.zone + ")";
}

std::string durationText(Seconds seconds) {
    char buffer[32];
    // Hours are not wrapped at 24: 3725 s gives "1:02:05", and 90000 s gives "25:00:00".
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return buffer;
}

}  // namespace

// The groups' figures, a row per group and module.
std::string groupsTable(const Report& report, LocalClock& clock) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"group", "module", "sessions", "clients", "hours", "peak uses", "peak uses at", "p95",
                    "at module peak", "hours share", "busy share"});
    // The seat columns extend the header here and each row below under the same flag, so header
    // and rows keep one column count.
    if (report.hasSeats) rows.front().insert(rows.front().end(), {"use-hours at seats", "share at seats"});
    for (const GroupFigures& g : report.groups) {
        const GroupShares shares = groupShares(g, ShareForm::Percent);
        rows.push_back({terminalText(g.group), terminalText(g.module), std::to_string(g.sessions),
                        std::to_string(g.clients), hoursText(g.seconds), std::to_string(g.peakUses),
                        peakAt(clock, g.peakUses, g.peakUsesAt), std::to_string(g.p95),
                        std::to_string(g.usesAtModulePeak), shares.hoursShare, shares.busyShare});
        if (report.hasSeats) rows.back().insert(rows.back().end(), {shares.useHoursAtSeats, shares.shareAtSeats});
    }
    return textTable(rows, 2);
}

std::string reportTable(const Report& report, LocalClock& clock, bool byGroup) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"module", "sessions", "clients", "hours", "peak uses", "peak uses at", "p95", "suggested"});
    if (report.hasSeats) rows.front().insert(rows.front().end(), {"seats", "at seats", "to spare"});
    auto add = [&](const std::string& name, const UseFigures& f, bool pooled) {
        // Index 2 of usePercentiles fills the p95 column. Suggested seats are shown only for
        // pooled rows.
        rows.push_back({name, std::to_string(f.sessions), std::to_string(f.clients), hoursText(f.seconds),
                        std::to_string(f.peakUses), peakAt(clock, f.peakUses, f.peakUsesAt),
                        std::to_string(f.usePercentiles[2]), pooled ? std::to_string(f.suggestedSeats) : ""});
        if (report.hasSeats) {
            const SeatFigures seat = seatFigures(f, report, ShareForm::Percent);
            rows.back().insert(rows.back().end(), {seat.seats, seat.shareAtSeats, pooled ? seat.seatsToSpare : ""});
        }
    };
    for (const UseFigures& f : report.modules) add(terminalText(f.name), f, true);
    const UseFigures& t = report.total;
    // The total row is not pooled, so its suggested and to-spare cells stay empty.
    add("total", t, false);
    std::string out = "Usage " + periodText(report) + "\n";
    // A report whose records begin late (a new installation, or what the retention left) says so.
    if (report.data.shortOf(report.period, clock))
        out += "Data from " + clock.text(*report.data.from) + " to " + clock.text(*report.data.to) + "\n";
    out += "\n" + textTable(rows, 1);
    out += "\nPeak of distinct clients at one instant: " + std::to_string(t.peakClients);
    // With no distinct client at any instant, the peak line carries no time.
    if (t.peakClients > 0) out += " at " + clock.text(t.peakClientsAt);
    out += "\nSuggested seats: the fewest with at most " + targetText(report.targetAtSeats) +
           " of in-use time at the seats.\n";
    if (byGroup) out += "\nGroups\n\n" + groupsTable(report, clock);
    if (report.skipped.total() > 0) out += skippedText(report.skipped) + '\n';
    return out;
}

std::string openUsesTable(const UsageData& data, LocalClock& clock, Seconds now,
                          const std::vector<std::string>& siteNames) {
    // With one site or none, the site column is left out.
    const bool sites = siteNames.size() > 1;
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"client", "module", "pid", "since", "last confirmed", "unconfirmed"});
    if (sites) rows.front().insert(rows.front().begin(), "site");
    const auto open = openSessions(data);
    std::size_t stale = 0;
    for (const Session* s : open) {
        // A last confirmation later than `now` counts as 0 unconfirmed rather than a negative
        // duration.
        const Seconds unconfirmed = std::max<Seconds>(0, now - s->end);
        const bool isStale = unconfirmed > kStaleLimit;
        stale += isStale;
        rows.push_back({terminalText(data.clients[s->client]), terminalText(data.modules[s->module]),
                        std::to_string(s->pid), clock.text(s->start), clock.text(s->end),
                        durationText(unconfirmed) + (isStale ? " stale" : "")});
        // Site goes first in each row, matching the header, hence three left-aligned columns
        // instead of two.
        if (sites) rows.back().insert(rows.back().begin(), terminalText(siteNames[s->site]));
    }
    std::string out = textTable(rows, sites ? 3 : 2);
    // The count covers every open session, stale or not. The stale count and the limit in whole
    // minutes follow only when some sessions are stale.
    out += std::to_string(open.size()) + " open session" + (open.size() == 1 ? "" : "s");
    if (stale > 0)
        out += ", " + std::to_string(stale) + " stale (unconfirmed for more than " + std::to_string(kStaleLimit / 60) +
               " minutes)";
    out += '\n';
    if (data.skipped.total() > 0) out += skippedText(data.skipped) + '\n';
    return out;
}

}  // namespace stats
