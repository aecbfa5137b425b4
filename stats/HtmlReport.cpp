/*
 * Builds the self-contained HTML usage report as one string. The page holds a stylesheet, a totals
 * list, tables written here as HTML, and charts whose figures go into one JSON object; a page
 * script draws those charts with a chart library that is read from a file and inlined.
 * writeHtmlReport calls the section builders in page order. Each chart builder both adds its
 * figures to the shared ChartData under a key and returns canvas elements tagged with that key, so
 * the figures and canvases are made together. Modules appear in case-folded reading order
 * throughout, names pass through escape or nameText, and the finished page goes to writeFile in a
 * single write.
 */
#include "HtmlReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

#include "platform/FileSystem.h"
#include "stats/Definitions.h"
#include "stats/OutputFile.h"
#include "stats/ReportScript.h"
#include "stats/Text.h"
#include "util/Html.h"
#include "util/Json.h"

namespace {

// "1 seat", "20 seats".
std::string seatsText(std::int64_t seats) { return std::to_string(seats) + (seats == 1 ? " seat" : " seats"); }

using stats::Report;
using stats::UseFigures;

// hoursChart draws at most this many bars, keeping the modules with the most hours.
constexpr std::size_t kMaxHourBars = 20;
// Chart.js is about 200 KiB minified; anything far larger is no chart library.
constexpr std::size_t kMaxChartLibraryBytes = std::size_t{16} << 20;
// Eight colours that stay apart on screen and on paper (the default theme repeats after five).
const char* const kSeriesColors[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                     "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// Names are shown with their control characters escaped, as everywhere else.
std::string escape(const std::string& text) { return util::escapedHtml(stats::terminalText(text)); }

// Declared ahead because the chart builders above its definition wrap their output in it.
std::string figure(const std::string& chart, const std::string& caption);

using util::JsonWriter;

// A name as the charts show it: its control characters escaped, as everywhere else.
std::string nameText(const std::string& name) { return stats::terminalText(name); }

// An array of each(json, item) for every item of list.
template <typename List, typename Each>
JsonWriter& writeList(JsonWriter& json, const List& list, Each each) {
    json.beginArray();
    for (const auto& item : list) each(json, item);
    // Returns the writer from endArray so that callers can chain on, as
    // writeNames(...).endObject() does in busyShareChart.
    return json.endArray();
}

JsonWriter& writeNames(JsonWriter& json, const std::vector<std::string>& names) {
    return writeList(json, names, [](JsonWriter& json, const std::string& name) { json.string(nameText(name)); });
}

// The figures of every chart, keyed by chart, as one JSON object that the page's script reads and draws. Its
// strings are inert inside the page's <script> element.
class ChartData {
public:
    // The constructor opens the object, and each chart(key) adds one member to it.
    ChartData() { json_.beginObject(); }
    // The writer, at the member of chart key: its value is written next.
    JsonWriter& chart(std::string_view key) { return json_.key(key); }
    // Closes the object and takes the text out, so it is called once, after the last chart has
    // been written. writeHtmlReport does this only while assembling the final script elements.
    std::string json() { return json_.endObject().take(); }

private:
    // InertInHtml style is what lets names from the network sit in the JSON script element without
    // closing it.
    JsonWriter json_{util::JsonStyle::InertInHtml};
};

// A canvas the page's script draws chart `key` into; the height is the chart's, the width the page's.
std::string canvas(const std::string& key, const std::string& label, int height) {
    // The label is escaped, but the key is not. Keys are fixed names from this file, sometimes
    // followed by ":" and an index.
    return "<div class=\"chart\" style=\"height:" + std::to_string(height) + "px\"><canvas role=\"img\" aria-label=\"" +
           escape(label) + "\" data-chart=\"" + key + "\"></canvas></div>";
}

// One small chart per module, so that every module is drawn however many there are: its values per day or
// week against its own scale, with its seat count as a dashed line.
struct Panel {
    std::string name;
    std::optional<std::int64_t> seats;
    std::vector<std::int64_t> values;  // the line (or the light bars)
    std::vector<std::int64_t> inner;   // drawn as dark bars inside the light ones; empty for a line chart
    // This count is applied to both values and inner.
    std::size_t noDataBefore = 0;      // the first entries lie before the records read: null, drawn as none
};

// Writes {"labels", "panels": [{"title", "seats", "values", "inner"}]} under `key`, then one
// canvas per panel tagged "key:i". The i is the panel's position in the panels array, so the
// canvases and the JSON have to stay in the same order.
std::string smallMultiples(const std::string& key, const std::vector<Panel>& panels,
                           const std::vector<std::string>& labels, const std::string& label, ChartData& data) {
    constexpr int kPanelHeight = 190;
    JsonWriter& json = data.chart(key).beginObject();
    writeNames(json.key("labels"), labels);
    writeList(json.key("panels"), panels, [](JsonWriter& json, const Panel& p) {
        std::string title = p.name;
        // The title gains the seat count after two spaces, for example "analysis  (20 seats)". The
        // seats also go out separately as a number, or as null, for the dashed line.
        if (p.seats) title += "  (" + seatsText(*p.seats) + ")";
        json.beginObject().key("title").string(nameText(title)).key("seats");
        if (p.seats)
            json.integer(*p.seats);
        else
            json.null();
        // The entries before the records read are null: drawn as none.
        const auto values = [&](JsonWriter& json, const std::vector<std::int64_t>& of) {
            json.beginArray();
            for (std::size_t i = 0; i < of.size(); ++i) {
                if (i < p.noDataBefore)
                    json.null();
                else
                    json.integer(of[i]);
            }
            json.endArray();
        };
        values(json.key("values"), p.values);
        values(json.key("inner"), p.inner);
        json.endObject();
    });
    json.endObject();
    std::string out = "<div class=\"multiples\" role=\"group\" aria-label=\"" + escape(label) + "\">";
    for (std::size_t i = 0; i < panels.size(); ++i)
        out += canvas(key + ":" + std::to_string(i), panels[i].name, kPanelHeight);
    return out + "</div>";
}

// Days that have not ended by `now` (today, and any after it) are left out: a partial day's peak would show
// as a dip at the end of every chart.
// The local day the records read begin on, when it lies inside the period: the days before it have no data,
// which is not the same as no use.
std::optional<stats::Day> firstDataDay(const Report& report, stats::LocalClock& clock) {
    if (!report.data.from) return std::nullopt;
    const stats::Day day = clock.localDay(*report.data.from);
    // A first data day on or before the start of both the period and the week period leaves no
    // gap, so nothing is marked. For example, with a period from 1 June and data from 28 May, the
    // result is nullopt.
    if (day <= report.weekPeriod.firstDay && day <= report.period.firstDay) return std::nullopt;
    return day;
}

std::string noDataText(std::optional<stats::Day> dataDay) {
    // Gives an empty string when there is no such day, so callers can append the result
    // unconditionally.
    return dataDay ? " Before " + stats::formatDate(*dataDay) + ": no data." : "";
}

std::string dailyChart(const Report& report, const std::vector<const UseFigures*>& modules, stats::Seconds now,
                       std::optional<stats::Day> dataDay, ChartData& data) {
    std::size_t days = report.period.days();
    while (days > 1 && report.period.dayStarts[days] > now) --days;
    std::map<std::string, std::size_t> index;
    std::vector<Panel> panels;
    for (const UseFigures* m : modules) {
        index[m->name] = panels.size();
        panels.push_back({m->name, m->seats, std::vector<std::int64_t>(days, 0), {}});
        if (dataDay && *dataDay > report.period.firstDay)
            panels.back().noDataBefore = static_cast<std::size_t>(*dataDay - report.period.firstDay);
    }
    for (const auto& d : report.daily) {
        const auto day = static_cast<std::size_t>(d.day - report.period.firstDay);
        // Rows for days cut off above are ignored, and days without a row keep the 0 they started
        // with.
        if (day < days) panels[index[d.module]].values[day] = d.peakUses;
    }
    std::vector<std::string> labels;
    for (std::size_t d = 0; d < days; ++d)
        labels.push_back(stats::formatDate(report.period.firstDay + static_cast<stats::Day>(d)));
    std::string caption = "Every module on its own scale; dashed: its seats.";
    if (dataDay && *dataDay > report.period.firstDay) caption += noDataText(dataDay);
    if (days < report.period.days())
        caption += " " + stats::formatDate(report.period.firstDay + static_cast<stats::Day>(days)) +
                   (days + 1 < report.period.days() ? " on" : "") + " left out: the day has not ended.";
    return figure(smallMultiples("daily", panels, labels, "Daily peak of concurrent uses per module", data), caption);
}

std::string weeklyChart(const Report& report, const std::vector<const UseFigures*>& modules,
                        std::optional<stats::Day> dataDay, ChartData& data) {
    const std::size_t weeks = report.weekPeriod.weeks();
    // Weeks that end before the data begins.
    std::size_t noDataWeeks = 0;
    // A week counts as having no data when its seven days end on or before the data day. For
    // example, with weeks starting on the 3rd and the 10th and data from the 12th, 3 + 7 <= 12
    // counts the first week, while 10 + 7 > 12 stops the count, so one week is null.
    while (dataDay && noDataWeeks < weeks && report.weekPeriod.weekFirstDays[noDataWeeks] + 7 <= *dataDay)
        ++noDataWeeks;
    std::map<std::string, std::size_t> index;
    std::vector<Panel> panels;
    for (const UseFigures* m : modules) {
        index[m->name] = panels.size();
        panels.push_back({m->name, m->seats, std::vector<std::int64_t>(weeks, 0), std::vector<std::int64_t>(weeks, 0)});
        panels.back().noDataBefore = noDataWeeks;
    }
    for (const auto& w : report.weekly) {
        Panel& panel = panels[index[w.module]];
        // w.week indexes weekFirstDays, and that index is also a panel's position in values and
        // inner. inner carries the week's p95, drawn dark inside the peak.
        panel.values[w.week] = w.peakUses;
        panel.inner[w.week] = w.p95;
    }
    std::vector<std::string> labels;
    for (const stats::Day first : report.weekPeriod.weekFirstDays) labels.push_back(stats::isoWeekText(first));
    return figure(
        smallMultiples("weekly", panels, labels, "Weekly peak and p95 of concurrent uses per module", data),
        "Light: the week's peak; dark: its p95; dashed: seats." + (noDataWeeks > 0 ? noDataText(dataDay) : ""));
}

// Hours per module as horizontal bars, each labelled with its hours as every table writes them.
std::string hoursChart(const std::vector<const UseFigures*>& modules, ChartData& data) {
    std::vector<const UseFigures*> shown = modules;
    // Sorted by most hours first. stable_sort keeps modules with equal hours in the reading order
    // they arrived in.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const UseFigures* a, const UseFigures* b) { return a->seconds > b->seconds; });
    if (shown.size() > kMaxHourBars) shown.resize(kMaxHourBars);
    JsonWriter& json = data.chart("hours").beginObject();
    writeList(json.key("names"), shown, [](JsonWriter& json, const UseFigures* m) { json.string(nameText(m->name)); });
    writeList(json.key("seconds"), shown, [](JsonWriter& json, const UseFigures* m) { json.integer(m->seconds); });
    writeList(json.key("texts"), shown, [](JsonWriter& json, const UseFigures* m) {
        // The bar texts use hoursText, as the tables do, so a bar's label and its table cell read
        // the same.
        json.string(nameText(stats::hoursText(m->seconds) + " h"));
    });
    json.endObject();
    std::string caption;
    if (modules.size() > shown.size())
        caption = "The " + std::to_string(shown.size()) + " modules with the most hours, of " +
                  std::to_string(modules.size()) + ".";
    // The height gives 40 px plus 30 px per bar, with at least one bar: 20 bars make 640 px.
    const int height = 40 + 30 * std::max<int>(1, static_cast<int>(shown.size()));
    return figure(canvas("hours:0", "Hours of use per module", height), caption);
}

// A cell's figure in at most four characters, so that a day's 24 cells fit across the page (and on A4) however
// many uses there are: "0.4", "12.5", "5943", "31k", "1.2M". The cell's title has it exactly.
std::string cellFigure(double value) {
    char buffer[32];
    // Each threshold is the value at which the next smaller format would round to five characters.
    // For example, 99.95 becomes "100.0", so "%.0f" takes over there. Likewise 9999.5 would give
    // "10000" and 999500 would give "1000k". Worked cases: 31234 gives "31k" and 1234567 gives
    // "1.2M".
    if (value < 99.95)
        std::snprintf(buffer, sizeof buffer, "%.1f", value);
    else if (value < 9999.5)
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
    else if (value < 999500)
        std::snprintf(buffer, sizeof buffer, "%.0fk", value / 1e3);
    else
        std::snprintf(buffer, sizeof buffer, "%.1fM", value / 1e6);
    return buffer;
}

// A grid of cells rather than a chart (the chart library has no heat map): it prints as it shows, and each
// cell's title holds its figure as the JSON document writes it.
std::string hourOfWeekGrid(const Report& report) {
    // The largest average sets the darkest shade. When nothing was used it stays 0, share stays 0,
    // and every cell gets the grey zero class.
    double highest = 0;
    for (const auto& day : report.hourOfWeek)
        for (double value : day) highest = std::max(highest, value);
    std::string out =
        "<table class=\"heat\" aria-label=\"Average concurrent uses by hour of the week\"><thead><tr><th></th>";
    char buffer[96];
    for (int h = 0; h < 24; ++h) {
        std::snprintf(buffer, sizeof buffer, "<th>%02d</th>", h);
        out += buffer;
    }
    out += "</tr></thead><tbody>\n";
    for (int d = 0; d < 7; ++d) {
        out += std::string("<tr><th>") + stats::kWeekdays[d] + "</th>";
        for (int h = 0; h < 24; ++h) {
            const double value = report.hourOfWeek[d][h];
            const double share = highest > 0 ? value / highest : 0;
            // Maps a fraction, clamped to 0..1, to a colour byte 0..255.
            auto channel = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            // Each colour channel falls as the share rises, so the busiest cell is darkest. Above
            // a share of 0.55 the text turns white so that it stays readable. The title holds the
            // exact value with two decimals.
            if (value > 0)
                std::snprintf(buffer, sizeof buffer,
                              "<td style=\"background:#%02x%02x%02x%s\" title=\"%s %02d:00 %.2f\">",
                              channel(0.92 - 0.8 * share), channel(0.95 - 0.55 * share), channel(1.0 - 0.25 * share),
                              share > 0.55 ? ";color:#fff" : "", stats::kWeekdays[d], h, value);
            else
                std::snprintf(buffer, sizeof buffer, "<td class=\"zero\" title=\"%s %02d:00 0.00\">",
                              stats::kWeekdays[d], h);
            out += buffer;
            // Zero cells stay empty; only used cells show their short figure.
            if (value > 0) out += cellFigure(value);
            out += "</td>";
        }
        out += "</tr>\n";
    }
    std::snprintf(buffer, sizeof buffer, "%.2f", highest);
    return out +
           "</tbody></table>\n<figcaption>Average concurrent uses of all modules by local hour; darkest: " + buffer +
           "; grey: none</figcaption>";
}

// The modules as a person reads a list: by name regardless of case ("analysis" before "Draw-Pro"), names
// that differ only in case in byte order.
std::vector<const UseFigures*> inReadingOrder(const std::vector<UseFigures>& modules) {
    // Folds only the ASCII letters A-Z. Every other byte, including UTF-8 sequences, is compared
    // as it is.
    auto folded = [](const std::string& name) {
        std::string out = name;
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        return out;
    };
    std::vector<std::pair<std::string, const UseFigures*>> keyed;
    for (const UseFigures& m : modules) keyed.emplace_back(folded(m.name), &m);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        // Names that fold to the same key fall back to byte order, so "Draw" comes before "draw".
        return a.first != b.first ? a.first < b.first : a.second->name < b.second->name;
    });
    std::vector<const UseFigures*> out;
    for (const auto& entry : keyed) out.push_back(entry.second);
    return out;
}

std::string figure(const std::string& chart, const std::string& caption) {
    // The caption is escaped, but the chart is not, because the callers pass finished HTML. An
    // empty caption adds no figcaption.
    return "<figure>" + chart + (caption.empty() ? "" : "<figcaption>" + escape(caption) + "</figcaption>") +
           "</figure>";
}

std::string peakCell(stats::LocalClock& clock, std::int64_t peak, stats::Seconds at) {
    // With no peak, its time means nothing, so the cell stays empty.
    return peak > 0 ? clock.text(at) : "";
}

std::string modulesTable(const std::vector<const UseFigures*>& modules, stats::LocalClock& clock) {
    std::string out =
        "<table><thead><tr><th>module</th><th>sessions</th><th>clients</th><th>hours</th><th>peak uses</th>"
        "<th>peak uses at</th><th>peak clients</th><th>peak clients at</th></tr></thead><tbody>\n";
    for (const UseFigures* module : modules) {
        const UseFigures& m = *module;
        out += "<tr><td>" + escape(m.name) + "</td><td>" + std::to_string(m.sessions) + "</td><td>" +
               std::to_string(m.clients) + "</td><td>" + stats::hoursText(m.seconds) + "</td><td>" +
               std::to_string(m.peakUses) + "</td><td>" + peakCell(clock, m.peakUses, m.peakUsesAt) + "</td><td>" +
               std::to_string(m.peakClients) + "</td><td>" + peakCell(clock, m.peakClients, m.peakClientsAt) +
               "</td></tr>\n";
    }
    return out + "</tbody></table>\n";
}

// Percentiles and seat figures of every module and of the total, as modules.csv has them, but shares as
// percentages like everywhere on the page.
std::string seatFiguresTable(const Report& report, const std::vector<const UseFigures*>& modules) {
    std::string out =
        "<table><thead><tr><th>module</th><th>in-use hours</th><th>p50</th><th>p90</th><th>p95</th><th>p99</th>"
        "<th>seats</th><th>utilisation</th><th>hours at seats</th><th>share at seats</th><th>hours over seats</th>"
        "<th>suggested seats</th><th>seats to spare</th></tr></thead><tbody>\n";
    // pooled is false only for the total row, which leaves its suggested seats and seats to spare
    // empty.
    auto row = [&](const std::string& name, const UseFigures& m, bool pooled) {
        out += "<tr><td>" + name + "</td><td>" + stats::hoursText(m.inUseSeconds) + "</td>";
        // usePercentiles holds p50, p90, p95 and p99 in that order, matching the header; elsewhere
        // [2] is read as p95 and [3] as p99.
        for (const std::int64_t p : m.usePercentiles) out += "<td>" + std::to_string(p) + "</td>";
        const stats::SeatFigures seat = stats::seatFigures(m, report, stats::ShareForm::Percent);
        out += "<td>" + seat.seats + "</td><td>" + seat.utilisation + "</td><td>" + seat.hoursAtSeats + "</td><td>" +
               seat.shareAtSeats + "</td><td>" + seat.hoursOverSeats + "</td><td>" +
               (pooled ? std::to_string(m.suggestedSeats) : "") + "</td><td>" + (pooled ? seat.seatsToSpare : "") +
               "</td></tr>\n";
    };
    for (const UseFigures* m : modules) row(escape(m->name), *m, true);
    row("<b>total</b>", report.total, false);
    return out + "</tbody></table>\n";
}

// "12.5 %" of a share, one decimal, as every share on the page.
std::string percent(stats::Seconds part, stats::Seconds whole) {
    // A zero whole gives "0.0 %" instead of a division.
    return whole > 0 ? stats::percentText(part, whole) : "0.0 %";
}

// The seats suggested for the target, and how many of the owned ones that leaves: "suggested 14 seats for
// ≤ 5 % of in-use time at seats; 6 to spare" ("; 3 short" when there are too few).
std::string suggestion(const UseFigures& m, std::int64_t target) {
    std::string line = "suggested " + seatsText(m.suggestedSeats) + " for \u2264 " + stats::targetText(target) +
                       " of in-use time at seats";
    if (m.seats) {
        // For example, 20 owned seats with 14 suggested give "6 to spare", while 10 owned give "4
        // short".
        const std::int64_t spare = *m.seats - m.suggestedSeats;
        line += spare >= 0 ? "; " + std::to_string(spare) + " to spare" : "; " + std::to_string(-spare) + " short";
    }
    return line;
}

// The module's seat figures in one line, from the figures alone.
std::string verdict(const UseFigures& m, std::int64_t target) {
    const std::string p99 = std::to_string(m.usePercentiles[3]);
    // There are three cases: no seat count, seats but no use in the period, and seats with use.
    // Only the last one reports time at and over seats.
    if (!m.seats)
        return "no seat count; peak " + std::to_string(m.peakUses) + ", p99 " + p99 + "; " + suggestion(m, target);
    const std::string seats = seatsText(*m.seats);
    if (m.inUseSeconds == 0) return "not used in the period; 0 of " + seats + "; " + suggestion(m, target);
    std::string line =
        "at seats " + percent(m.atSeatsSeconds, m.inUseSeconds) + " of in-use time; p99 " + p99 + " of " + seats;
    if (m.overSeatsSeconds > 0)
        line += "; over seats " + stats::hoursText(m.overSeatsSeconds) + " h (peak " + std::to_string(m.peakUses) + ")";
    return line + "; " + suggestion(m, target);
}

// Owned seats against peak and p95: a bar to p95, lighter on to the peak, red beyond the seats (however high
// p95 reaches), a marker at the seats.
std::string seatsSection(const Report& report, const std::vector<const UseFigures*>& modules) {
    std::string out =
        "<table class=\"seats\"><thead><tr><th>module</th><th>seats</th><th>p95</th><th>peak</th>"
        "<th class=\"barcell\">p95 and peak against seats</th><th>hours at seats</th></tr></thead><tbody>\n";
    for (const UseFigures* module : modules) {
        const UseFigures& m = *module;
        const std::int64_t p95 = m.usePercentiles[2];
        // The scale is the largest of 1, the peak and the seats, so no width passes 100 % and none
        // divides by zero. For example, with peak 12, seats 10 and p95 8, the scale is 12: the
        // peak bar is 100 %, p95 is 66.7 %, the seat mark sits at 83.3 %, and the red span starts
        // at 83.3 % with width 16.7 %.
        const double scale = static_cast<double>(std::max<std::int64_t>({1, m.peakUses, m.seats.value_or(0)}));
        auto width = [&](std::int64_t v) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.1f%%", 100.0 * static_cast<double>(v) / scale);
            return std::string(buffer);
        };
        const bool over = m.seats && m.peakUses > *m.seats;
        out += "<tr><td>" + escape(m.name) + "</td><td>" + (m.seats ? std::to_string(*m.seats) : "") + "</td><td>" +
               std::to_string(p95) + "</td><td>" + std::to_string(m.peakUses) + "</td><td class=\"barcell\">" +
               "<div class=\"bar\"><span class=\"peak\" style=\"width:" + width(m.peakUses) +
               "\"></span><span class=\"p95\" style=\"width:" + width(p95) + "\"></span>";
        // The spans are absolutely positioned, so later ones paint over earlier ones: the p95 bar
        // covers the peak bar, and the red over-part and the seat mark come on top.
        if (over)
            out += "<span class=\"over\" style=\"left:" + width(*m.seats) + ";width:" + width(m.peakUses - *m.seats) +
                   "\"></span>";
        if (m.seats) out += "<span class=\"seat\" style=\"left:" + width(*m.seats) + "\"></span>";
        out += "</div><div class=\"verdict\">" + escape(verdict(m, report.targetAtSeats)) + "</div></td><td>" +
               (m.seats ? stats::hoursText(m.atSeatsSeconds) : "") + "</td></tr>\n";
    }
    return out + "</tbody></table>\n";
}

// Weeks down, modules across (at most kWeeklyColumns a table): each cell the week's peak / p95.
std::string weeklyTables(const Report& report, const std::vector<const UseFigures*>& modules) {
    constexpr std::size_t kWeeklyColumns = 10;
    // Cells are keyed by week index and module name. A pair with no weekly row shows a grey 0.
    std::map<std::pair<std::size_t, std::string>, const stats::WeeklyFigures*> cells;
    for (const auto& w : report.weekly) cells[{w.week, w.module}] = &w;
    std::string out;
    // Modules are split into tables of at most kWeeklyColumns: 23 modules give tables of 10, 10
    // and 3 columns, each with every week as a row.
    for (std::size_t first = 0; first < modules.size(); first += kWeeklyColumns) {
        const std::size_t last = std::min(modules.size(), first + kWeeklyColumns);
        out += "<table class=\"weekly\"><thead><tr><th>week</th>";
        for (std::size_t m = first; m < last; ++m) out += "<th>" + escape(modules[m]->name) + "</th>";
        out += "</tr></thead><tbody>\n";
        for (std::size_t w = 0; w < report.weekPeriod.weeks(); ++w) {
            out += "<tr><td>" + stats::isoWeekText(report.weekPeriod.weekFirstDays[w]) + "</td>";
            for (std::size_t m = first; m < last; ++m) {
                const auto it = cells.find({w, modules[m]->name});
                if (it == cells.end()) {
                    out += "<td class=\"none\">0</td>";
                    continue;
                }
                const auto& f = *it->second;
                // A week is marked when it had any time at its seats, even if its peak only
                // touched them.
                const bool atSeats = f.seats && f.atSeatsSeconds > 0;
                out += std::string("<td") + (atSeats ? " class=\"full\"" : "") + ">" + std::to_string(f.peakUses) +
                       " / " + std::to_string(f.p95) + "</td>";
            }
            out += "</tr>\n";
        }
        out += "</tbody></table>\n";
    }
    return out;
}

std::string sitesTable(const Report& report, stats::LocalClock& clock) {
    std::string out =
        "<table class=\"sites\"><thead><tr><th>site</th><th>module</th><th>sessions</th><th>clients</th><th>hours</th>"
        "<th>peak uses</th><th>peak uses at</th><th>p95</th></tr></thead><tbody>\n";
    for (const auto& site : report.sites) {
        const UseFigures& f = site.figures;
        // usePercentiles[2] is the site's p95 for the module.
        out += "<tr><td>" + escape(site.site) + "</td><td>" + escape(f.name) + "</td><td>" +
               std::to_string(f.sessions) + "</td><td>" + std::to_string(f.clients) + "</td><td>" +
               stats::hoursText(f.seconds) + "</td><td>" + std::to_string(f.peakUses) + "</td><td>" +
               peakCell(clock, f.peakUses, f.peakUsesAt) + "</td><td>" + std::to_string(f.usePercentiles[2]) +
               "</td></tr>\n";
    }
    return out + "</tbody></table>\n";
}

std::string clientsTable(const Report& report) {
    std::string out =
        "<table><thead><tr><th>client</th><th>sessions</th><th>modules</th><th>hours</th></tr></thead><tbody>\n";
    for (const auto& c : report.clients) {
        out += "<tr><td>" + escape(c.name) + "</td><td>" + std::to_string(c.sessions) + "</td><td>" +
               std::to_string(c.modules) + "</td><td>" + stats::hoursText(c.seconds) + "</td></tr>\n";
    }
    return out + "</tbody></table>\n";
}

// The groups drawn in colour in the busy-share chart, the others grey together.
constexpr std::size_t kColouredGroups = 7;
// Groups listed under each module; groups.csv has every one.
constexpr std::size_t kGroupsPerModule = 10;

// The seats flag adds two cells and must match groupHeaderCells(seats). With the group column that
// makes 10 or 12 cells after the module, which the colspan of the "more" row relies on.
std::string groupRowCells(const stats::GroupFigures& g, stats::LocalClock& clock, bool seats) {
    const stats::GroupShares shares = stats::groupShares(g, stats::ShareForm::Percent);
    std::string out = "<td>" + std::to_string(g.sessions) + "</td><td>" + std::to_string(g.clients) + "</td><td>" +
                      stats::hoursText(g.seconds) + "</td><td>" + shares.hoursShare + "</td><td>" +
                      std::to_string(g.peakUses) + "</td><td>" + peakCell(clock, g.peakUses, g.peakUsesAt) +
                      "</td><td>" + std::to_string(g.p95) + "</td><td>" + std::to_string(g.usesAtModulePeak) +
                      "</td><td>" + shares.busyShare + "</td>";
    if (seats) out += "<td>" + shares.useHoursAtSeats + "</td><td>" + shares.shareAtSeats + "</td>";
    return out;
}

std::string groupHeaderCells(bool seats) {
    return std::string(
               "<th>sessions</th><th>clients</th><th>hours</th><th>hours share</th><th>peak uses</th>"
               "<th>peak uses at</th><th>p95</th><th>uses at module peak</th><th>busy share</th>") +
           (seats ? "<th><span class=\"word\">use-hours</span> at seats</th><th>share at seats</th>" : "");
}

// Per module (and for all modules), one bar split by the groups' busy shares.
std::string busyShareChart(const std::vector<std::pair<std::string, std::vector<const stats::GroupFigures*>>>& rows,
                           const std::vector<std::string>& coloured, bool others, ChartData& data) {
    // One data set per coloured group, then the other groups as one grey set; each a share per row.
    const std::size_t sets = coloured.size() + (others ? 1 : 0);
    std::vector<std::vector<double>> shares(sets);
    std::vector<std::vector<std::string>> texts(sets);
    for (const auto& [name, groups] : rows) {
        std::vector<stats::Seconds> use(sets, 0);
        stats::Seconds whole = 0;
        for (const stats::GroupFigures* g : groups) {
            // The whole is read from the groups themselves. A row without groups keeps whole 0,
            // and all its shares are drawn as 0 with no text.
            whole = g->moduleBusyUse;
            const auto it = std::find(coloured.begin(), coloured.end(), g->group);
            // A group found in `coloured` adds to its own set. Any other group adds to the grey
            // set when there is one, and is left out when there is not.
            if (it != coloured.end())
                use[static_cast<std::size_t>(it - coloured.begin())] += g->busyUse;
            else if (others)
                use.back() += g->busyUse;
        }
        for (std::size_t s = 0; s < sets; ++s) {
            const bool drawn = whole > 0 && use[s] > 0;
            // For example, with whole 100 h and a coloured group holding 40 h of busy use, the
            // share is 40.0. The text uses percentText, as the tables do.
            shares[s].push_back(drawn ? 100.0 * static_cast<double>(use[s]) / static_cast<double>(whole) : 0);
            texts[s].push_back(drawn ? stats::percentText(use[s], whole) : "");
        }
    }
    JsonWriter& json = data.chart("busy").beginObject();
    writeList(json.key("rows"), rows, [](JsonWriter& json, const auto& row) { json.string(nameText(row.first)); });
    json.key("sets").beginArray();
    for (std::size_t s = 0; s < sets; ++s) {
        // The grey set comes last and exists only when `others` is true.
        const bool grey = s >= coloured.size();
        json.beginObject().key("name").string(nameText(grey ? "other groups" : coloured[s]));
        // s stays below coloured.size(), which is at most kColouredGroups (7), so it never runs
        // past the eight colours.
        json.key("colour").string(grey ? "#c7c7c7" : kSeriesColors[s]);
        writeList(json.key("shares"), shares[s], [](JsonWriter& json, double share) { json.number(share); });
        writeNames(json.key("texts"), texts[s]).endObject();
    }
    json.endArray().endObject();
    // The height gives 60 px plus 28 px per bar row, with at least one row.
    const int height = 60 + 28 * std::max<int>(1, static_cast<int>(rows.size()));
    return canvas("busy:0", "Busy share of each group per module", height);
}

// Who holds the seats when they are scarce: each group's busy share per module as bars, the groups over all
// modules, and per module the groups with the largest busy share.
std::string groupsSection(const Report& report, const std::vector<const UseFigures*>& modules, stats::LocalClock& clock,
                          ChartData& data) {
    std::map<std::string, std::vector<const stats::GroupFigures*>> byModule;
    for (const auto& g : report.groups) byModule[g.module].push_back(&g);
    // Orders groups by most busy use first, breaking ties by more hours. The copy is sorted,
    // leaving report.groups in its own order.
    auto largestBusyFirst = [](std::vector<const stats::GroupFigures*> groups) {
        std::stable_sort(groups.begin(), groups.end(), [](const auto* a, const auto* b) {
            return a->busyUse != b->busyUse ? a->busyUse > b->busyUse : a->seconds > b->seconds;
        });
        return groups;
    };
    const auto all = largestBusyFirst(byModule[stats::kAllModules]);
    std::vector<std::string> coloured;
    // Colours follow the over-all ranking, so a group keeps one colour on every bar. Groups with
    // no busy use are never coloured.
    for (const auto* g : all)
        if (coloured.size() < kColouredGroups && g->busyUse > 0) coloured.push_back(g->group);
    std::vector<std::pair<std::string, std::vector<const stats::GroupFigures*>>> bars;
    // The bar for all modules comes first, followed by each module with group rows, in reading
    // order.
    bars.push_back({"all modules", all});
    for (const UseFigures* m : modules)
        if (byModule.count(m->name)) bars.push_back({m->name, largestBusyFirst(byModule[m->name])});

    std::string out =
        "<p class=\"lead\">Busy share: the group's share of a module's uses while the module stood at or above its "
        "p95, when its seats are scarce: the fair basis for sharing their cost. Shares of each module add up to "
        "100 %; " +
        escape(stats::kNoGroup) + ": the clients no pattern of the groups file matches.</p>\n" +
        figure(busyShareChart(bars, coloured, coloured.size() < all.size(), data),
               coloured.size() < all.size() ? "Grey: the other groups together." : "");
    const bool seats = report.hasSeats;
    out += "<h3>All modules</h3>\n<table class=\"groups\"><thead><tr><th>group</th>" + groupHeaderCells(seats) +
           "</tr></thead><tbody>\n";
    // The all-modules table lists the groups in report order, not by busy share.
    for (const auto& g : report.groups)
        if (g.module == stats::kAllModules)
            out += "<tr><td>" + escape(g.group) + "</td>" + groupRowCells(g, clock, seats) + "</tr>\n";
    out +=
        "</tbody></table>\n<h3>Per module</h3>\n<table class=\"groups "
        "permodule\"><thead><tr><th>module</th><th>group</th>" +
        groupHeaderCells(seats) + "</tr></thead><tbody>\n";
    for (const auto& [name, groups] : bars) {
        if (name == "all modules") continue;
        // Each module shows its kGroupsPerModule groups with the largest busy share, and a closing
        // row counts the rest.
        for (std::size_t i = 0; i < groups.size() && i < kGroupsPerModule; ++i)
            out += "<tr><td>" + escape(name) + "</td><td>" + escape(groups[i]->group) + "</td>" +
                   groupRowCells(*groups[i], clock, seats) + "</tr>\n";
        if (groups.size() > kGroupsPerModule)
            out += "<tr><td>" + escape(name) + "</td><td colspan=\"" + std::to_string(seats ? 12 : 10) +
                   "\" class=\"more\">and " + std::to_string(groups.size() - kGroupsPerModule) +
                   " more groups with smaller busy shares (groups.csv has every one)</td></tr>\n";
    }
    return out + "</tbody></table>\n";
}

// Names come from the network and may be long: a name cell keeps a short name whole and wraps a longer one
// anywhere rather than widening its table past the page. Headers wrap only between words, and a week or an
// hour of the week never wraps, however many names a table has beside it.
constexpr const char* kStyle = R"(
body { font-family: "DejaVu Sans", "Segoe UI", Arial, sans-serif; margin: 2em auto; max-width: 1000px;
       color: #222; padding: 0 1em; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
.lead { color: #555; margin-top: 0; }
dl.totals { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1.5em; }
dl.totals dt { font-weight: bold; }
dl.totals dd { margin: 0; }
figcaption { font-size: 0.85em; color: #555; }
figure { margin: 1em 0; break-inside: avoid; page-break-inside: avoid; }
.chart { position: relative; width: 100%; }
.chart canvas { display: block; }
.multiples { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); gap: 8px 16px; }
table.heat { table-layout: fixed; font-size: 0.75em; }
table.heat th, table.heat td { text-align: center; padding: 0.4em 0; border: 1px solid #fff; overflow: hidden;
  white-space: nowrap; }
table.heat td.zero { background: #f2f3f5; }
table.heat tbody tr:nth-child(even) { background: none; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.5em; text-align: right; }
th:first-child, td:first-child { text-align: left; }
td:first-child, table.sites td:nth-child(2), table.groups.permodule td:nth-child(2) {
  min-width: 7em; overflow-wrap: anywhere; }
thead { display: table-header-group; }
tr { break-inside: avoid; page-break-inside: avoid; }
tbody tr:nth-child(even) { background: #f4f6f8; }
.definitions { font-size: 0.85em; color: #444; }
table.seats td.barcell, table.seats th.barcell { text-align: left; width: 45%; }
.bar { position: relative; height: 14px; background: #eef1f4; margin: 3px 0; }
.bar span { position: absolute; top: 0; left: 0; height: 100%; }
.bar .peak { background: #a6c8e6; }
.bar .over { background: #d9534f; }
.bar .p95 { background: #1f77b4; }
.bar .seat { width: 3px; margin-left: -1px; background: #c0392b; top: -3px; height: 20px; }
.verdict { font-size: 0.9em; color: #333; }
h3 { font-size: 1.0em; margin-top: 1.2em; }
table.groups { font-size: 0.8em; }
table.groups.permodule td:nth-child(2), table.groups.permodule th:nth-child(2) { text-align: left; }
table.groups th .word { white-space: nowrap; }
table.groups td.more { text-align: left; color: #555; font-style: italic; }
table.weekly { font-size: 0.8em; margin-bottom: 1em; }
table.weekly th { overflow-wrap: anywhere; }
table.weekly td { white-space: nowrap; }
table.weekly th:first-child, table.weekly td:first-child { white-space: nowrap; min-width: 0; }
table.weekly td.none { color: #aaa; }
table.weekly td.full { background: #fbe3e0; }
.skipped { color: #a00; }
@page { size: A4; margin: 15mm; }
@media print {
  body { margin: 0; max-width: none; padding: 0; font-size: 10pt; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  h2 { break-after: avoid; page-break-after: avoid; }
}
)";

// The chart library's text, to stand inside the page's <script> element.
base::Result<std::string> readChartLibrary(const std::string& path) {
    // The file is read with a cap of kMaxChartLibraryBytes. A failure names the path and the
    // system's error, and no page is written.
    base::Result<std::string> read = platform::readWholeFile(path, kMaxChartLibraryBytes);
    if (!read)
        return base::Status::failure(path + ": cannot read the chart library (" + read.status().text() +
                                     "); install libjs-chart.js or name its chart.min.js with TALLYKEEP_CHART_JS");
    std::string library = std::move(read.value());
    // "</script" inside would end the element early; the library is minified and has none, but a page with
    // a broken chart is better than one whose script spills into the text.
    for (auto at = library.find("</script"); at != std::string::npos; at = library.find("</script", at))
        library.replace(at, 2, "<\\/");
    return library;
}

}  // namespace

base::Status writeHtmlReport(const Report& report, stats::LocalClock& clock, const std::string& file,
                             const std::string& chartLibrary) {
    // The library is read first so that a missing library fails before any page is built or
    // written.
    const auto library = readChartLibrary(chartLibrary);
    if (!library.ok()) return library.status();
    ChartData data;
    const std::string period =
        stats::formatDate(report.period.firstDay) + " to " + stats::formatDate(report.period.lastDay);
    const auto& t = report.total;
    // One `now` serves both the "made" time and the cut-off of days that have not ended in the
    // daily chart.
    const auto now = static_cast<stats::Seconds>(std::time(nullptr));
    const std::vector<const UseFigures*> modules = inReadingOrder(report.modules);
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Usage statistics " + period +
        "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    html += "<h1>Tallykeep usage statistics</h1>\n<p class=\"lead\">" + period + ", local time " + escape(report.zone) +
            "; made " + clock.text(now) + "</p>\n";
    // The coverage line appears only when the records read fall short of the period.
    if (report.data.shortOf(report.period, clock))
        html += "<p class=\"lead coverage\">Data from " + clock.text(*report.data.from) + " to " +
                clock.text(*report.data.to) + "</p>\n";
    const std::optional<stats::Day> dataDay = firstDataDay(report, clock);
    // Sites are listed only when there are more than one; the sites table below follows the same
    // rule.
    if (report.siteNames.size() > 1) {
        std::string names;
        for (const auto& name : report.siteNames) names += (names.empty() ? "" : ", ") + escape(name);
        html += "<p class=\"lead\">" + std::to_string(report.siteNames.size()) +
                " sites, each module's uses pooled over all of them: " + names + "</p>\n";
    }
    html += "<dl class=\"totals\">\n<dt>Sessions</dt><dd>" + std::to_string(t.sessions) +
            "</dd>\n<dt>Clients</dt><dd>" + std::to_string(t.clients) + "</dd>\n<dt>Modules</dt><dd>" +
            std::to_string(report.modules.size()) + "</dd>\n<dt>Hours</dt><dd>" + stats::hoursText(t.seconds) +
            "</dd>\n<dt>Peak concurrent uses</dt><dd>" + std::to_string(t.peakUses) +
            (t.peakUses > 0 ? " at " + clock.text(t.peakUsesAt) : "") + "; p95 " + std::to_string(t.usePercentiles[2]) +
            ", p99 " + std::to_string(t.usePercentiles[3]) + (t.seats ? " of " + seatsText(*t.seats) : "") +
            "</dd>\n<dt>Peak distinct clients</dt><dd>" + std::to_string(t.peakClients) +
            (t.peakClients > 0 ? " at " + clock.text(t.peakClientsAt) : "") + "</dd>\n<dt>Skipped rows</dt><dd" +
            (report.skipped.total() > 0 ? " class=\"skipped\"" : "") + ">" + std::to_string(report.skipped.total());
    // The breakdown is shown only when rows were skipped, and the count is then styled with the
    // skipped class.
    if (report.skipped.total() > 0)
        html += " (" + std::to_string(report.skipped.badTime) + " with START or END not a time, " +
                std::to_string(report.skipped.endBeforeStart) + " with END before START)";
    html += "</dd>\n</dl>\n";

    // Without modules, the sections drawn per module are left out, including the weekly ones
    // below; the grid and the tables still follow.
    if (report.modules.empty()) {
        html += "<p>No module was used in this period.</p>\n";
    } else {
        html += "<h2 id=\"seats\">Seats per module</h2>\n" + seatsSection(report, modules);
        html +=
            "<p class=\"lead\">Dark: p95; light: on to the peak; red: the peak beyond the seats; mark: the "
            "seats.</p>\n";
        if (!report.hasSeats) html += "<p class=\"lead\">No seat file was read: the seats are not known.</p>\n";
        html += "<h2 id=\"daily\">Daily peak of concurrent uses per module</h2>\n" +
                dailyChart(report, modules, now, dataDay, data) + "\n";
        html += "<h2>Hours of use per module</h2>\n" + hoursChart(modules, data) + "\n";
    }
    // The groups section needs both a groups file and at least one group row.
    if (report.hasGroups && !report.groups.empty())
        html += "<h2 id=\"groups\">Groups</h2>\n" + groupsSection(report, modules, clock, data);
    html += "<h2>Average concurrent uses by hour of the week</h2>\n" + figure(hourOfWeekGrid(report), "") + "\n";
    if (!report.modules.empty()) {
        html += "<h2 id=\"weeks\">Week by week, " + stats::isoWeekText(report.weekPeriod.weekFirstDays.front()) +
                " to " + stats::isoWeekText(report.weekPeriod.weekFirstDays.back()) + "</h2>\n" +
                weeklyChart(report, modules, dataDay, data) + "\n";
        html +=
            "<p class=\"lead\">Each cell: the week's peak / p95 of concurrent uses; red: the week reached the "
            "seats.</p>\n" +
            weeklyTables(report, modules);
    }
    if (report.siteNames.size() > 1) html += "<h2 id=\"sites\">Sites</h2>\n" + sitesTable(report, clock);
    html += "<h2 id=\"modules\">Modules</h2>\n" + modulesTable(modules, clock);
    html += "<h2 id=\"percentiles\">Percentiles and seat figures</h2>\n" + seatFiguresTable(report, modules);
    html += "<h2>Clients</h2>\n" + clientsTable(report);
    html += "<h2>Definitions</h2>\n<div class=\"definitions\">";
    std::string definitions = stats::kDefinitions;
    // Each line of the definitions becomes one escaped paragraph. When no newline is left, end is
    // npos: substr takes the rest and start jumps to the text's size, ending the loop.
    for (std::size_t start = 0; start < definitions.size();) {
        const auto end = definitions.find('\n', start);
        html += "<p>" + escape(definitions.substr(start, end - start)) + "</p>\n";
        start = end == std::string::npos ? definitions.size() : end + 1;
    }
    // data.json() is called here, after every chart builder has run. The JSON element comes before
    // the library and the drawing script, which looks it up by the id report-data.
    html += "</div>\n<script type=\"application/json\" id=\"report-data\">" + data.json() + "</script>\n<script>" +
            library.value() + "</script>\n<script>" + stats::kReportScript + "</script>\n</body>\n</html>\n";

    // The whole page is passed to writeFile in a single write call, and the result of that call is
    // the status returned.
    return stats::writeFile(file, [&](const auto& write) { return write(html); });
}
