#include "HtmlReport.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QBuffer>
#include <QCategoryAxis>
#include <QChart>
#include <QCoreApplication>
#include <QGraphicsScene>
#include <QHorizontalBarSeries>
#include <QLineSeries>
#include <QPainter>
#include <QSvgGenerator>
#include <QValueAxis>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "stats/Writers.h"

namespace {

using stats::Report;
using stats::UseFigures;

constexpr int kChartWidth = 1000;
constexpr int kDailyChartHeight = 420;
constexpr int kGridHeight = 280;
constexpr std::size_t kMaxDailySeries = 8;
constexpr std::size_t kMaxHourBars = 20;
// Eight colours that stay apart on screen and on paper (the default theme repeats after five).
const char* const kSeriesColors[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                     "#9467bd", "#8c564b", "#e377c2", "#17becf"};
const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::string escape(const std::string& text) {
    std::string out;
    for (char c : stats::validUtf8(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

QString qtext(const std::string& text) { return QString::fromStdString(stats::validUtf8(text)); }

// The SVG as it can stand inside HTML: no XML prolog, and no namespace declarations, which HTML supplies
// itself (and which would be the page's only URLs).
std::string inlineSvg(const QByteArray& svg, const std::string& label) {
    std::string text = svg.toStdString();
    const auto start = text.find("<svg");
    if (start == std::string::npos) return {};
    text.erase(0, start);
    for (const char* attribute :
         {" xmlns=\"http://www.w3.org/2000/svg\"", " xmlns:xlink=\"http://www.w3.org/1999/xlink\""}) {
        for (auto at = text.find(attribute); at != std::string::npos; at = text.find(attribute))
            text.erase(at, std::strlen(attribute));
    }
    text.insert(4, " role=\"img\" aria-label=\"" + escape(label) + "\"");
    return text;
}

template <typename Paint>
std::string paintSvg(QSize size, const std::string& label, Paint paint) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(size);
    generator.setViewBox(QRect(QPoint(0, 0), size));
    generator.setTitle(QString::fromStdString(label));
    QPainter painter(&generator);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
    painter.end();
    return inlineSvg(buffer.data(), label);
}

// Renders a chart, which the scene takes over, as SVG.
std::string chartSvg(QChart* chart, QSize size, const std::string& label) {
    QGraphicsScene scene;
    QFont labels = chart->font();
    labels.setPixelSize(13);
    for (QAbstractAxis* axis : chart->axes()) {
        axis->setLabelsFont(labels);
        axis->setTitleFont(labels);
    }
    chart->legend()->setFont(labels);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundRoundness(0);
    chart->resize(size);
    scene.addItem(chart);
    scene.setSceneRect(QRectF(QPointF(0, 0), size));
    QCoreApplication::processEvents();  // lets the chart lay itself out before it is drawn
    return paintSvg(size, label, [&](QPainter& painter) {
        scene.render(&painter, QRectF(QPointF(0, 0), size), QRectF(QPointF(0, 0), size));
    });
}

std::string figure(const std::string& svg, const std::string& caption);

std::string dailyChart(const Report& report) {
    // The modules with the highest peaks, so the chart stays readable.
    std::vector<const UseFigures*> shown;
    for (const auto& m : report.modules) shown.push_back(&m);
    std::stable_sort(shown.begin(), shown.end(),
                     [](const UseFigures* a, const UseFigures* b) { return a->peakUses > b->peakUses; });
    if (shown.size() > kMaxDailySeries) shown.resize(kMaxDailySeries);

    const auto days = static_cast<int>(report.period.days());
    std::map<std::string, std::vector<std::int64_t>> peaks;
    for (const UseFigures* m : shown) peaks[m->name].assign(days, 0);
    for (const auto& d : report.daily) {
        auto it = peaks.find(d.module);
        if (it != peaks.end()) it->second[d.day - report.period.firstDay] = d.peakUses;
    }

    auto* chart = new QChart;
    std::int64_t highest = 1;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const UseFigures* m = shown[i];
        auto* series = new QLineSeries;
        series->setName(qtext(m->name));
        series->setColor(QColor(kSeriesColors[i % std::size(kSeriesColors)]));
        series->setPointsVisible(true);
        const auto& values = peaks[m->name];
        for (int d = 0; d < days; ++d) {
            series->append(d, static_cast<double>(values[d]));
            highest = std::max(highest, values[d]);
        }
        chart->addSeries(series);
    }
    auto* xAxis = new QCategoryAxis;
    xAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    const int labelEvery = std::max(1, days / 15);
    for (int d = 0; d < days; d += labelEvery)
        xAxis->append(QString::fromStdString(stats::formatDate(report.period.firstDay + d).substr(5)), d);
    xAxis->setRange(0, std::max(1, days - 1));
    xAxis->setLabelsAngle(-45);
    // Whole numbers of uses on the axis: a step of 1, 2 or 5 times a power of ten, about eight steps in all.
    std::int64_t step = 1;
    for (std::int64_t power = 1; step * 8 < highest; power *= 10) {
        for (std::int64_t factor : {1, 2, 5}) {
            step = factor * power;
            if (step * 8 >= highest) break;
        }
    }
    auto* yAxis = new QValueAxis;
    yAxis->setRange(0, static_cast<double>((highest + step - 1) / step * step));
    yAxis->setTickType(QValueAxis::TicksDynamic);
    yAxis->setTickAnchor(0);
    yAxis->setTickInterval(static_cast<double>(step));
    yAxis->setLabelFormat("%d");
    yAxis->setTitleText("concurrent uses");
    chart->addAxis(xAxis, Qt::AlignBottom);
    chart->addAxis(yAxis, Qt::AlignLeft);
    for (auto* series : chart->series()) {
        series->attachAxis(xAxis);
        series->attachAxis(yAxis);
    }
    chart->legend()->setAlignment(Qt::AlignBottom);
    std::string caption;
    if (report.modules.size() > shown.size())
        caption = "The " + std::to_string(shown.size()) + " modules with the highest peaks, of " +
                  std::to_string(report.modules.size()) + ".";
    return figure(chartSvg(chart, QSize(kChartWidth, kDailyChartHeight), "Daily peak of concurrent uses per module"),
                  caption);
}

std::string hoursChart(const Report& report) {
    std::vector<const UseFigures*> shown;
    for (const auto& m : report.modules) shown.push_back(&m);
    std::stable_sort(shown.begin(), shown.end(),
                     [](const UseFigures* a, const UseFigures* b) { return a->seconds > b->seconds; });
    if (shown.size() > kMaxHourBars) shown.resize(kMaxHourBars);
    std::reverse(shown.begin(), shown.end());  // horizontal bars are drawn from the bottom up

    auto* set = new QBarSet("hours");
    QStringList names;
    double highest = 1;
    for (const UseFigures* m : shown) {
        const double hours = std::round(static_cast<double>(m->seconds) / 36.0) / 100.0;
        *set << hours;
        names << qtext(m->name);
        highest = std::max(highest, hours);
    }
    set->setLabelColor(Qt::black);
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    series->setLabelsVisible(true);
    series->setLabelsFormat("@value");
    series->setLabelsPrecision(6);
    auto* chart = new QChart;
    chart->addSeries(series);
    auto* yAxis = new QBarCategoryAxis;
    yAxis->append(names);
    auto* xAxis = new QValueAxis;
    xAxis->setRange(0, highest * 1.1);
    xAxis->applyNiceNumbers();
    xAxis->setLabelFormat("%.0f");
    xAxis->setTitleText("hours");
    chart->addAxis(yAxis, Qt::AlignLeft);
    chart->addAxis(xAxis, Qt::AlignBottom);
    series->attachAxis(yAxis);
    series->attachAxis(xAxis);
    chart->legend()->hide();
    std::string caption;
    if (report.modules.size() > shown.size())
        caption = "The " + std::to_string(shown.size()) + " modules with the most hours, of " +
                  std::to_string(report.modules.size()) + ".";
    const int height = std::max(200, 90 + 30 * static_cast<int>(shown.size()));
    return figure(chartSvg(chart, QSize(kChartWidth, height), "Hours of use per module"), caption);
}

// Qt Charts has no heat map, so the grid is painted directly, in the charts' palette.
std::string hourOfWeekGrid(const Report& report) {
    double highest = 0;
    for (const auto& day : report.hourOfWeek)
        for (double value : day) highest = std::max(highest, value);
    const QSize size(kChartWidth, kGridHeight);
    return paintSvg(size, "Average concurrent uses by hour of the week", [&](QPainter& painter) {
        painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
        const int left = 60, top = 30, cellWidth = (kChartWidth - left - 20) / 24, cellHeight = 30;
        QFont font = painter.font();
        font.setPixelSize(13);
        painter.setFont(font);
        painter.setPen(Qt::black);
        font.setPixelSize(11);
        painter.setFont(font);
        for (int h = 0; h < 24; ++h)
            painter.drawText(QRect(left + h * cellWidth, top - 18, cellWidth, 16), Qt::AlignCenter,
                             QString("%1").arg(h, 2, 10, QChar('0')));
        for (int d = 0; d < 7; ++d) {
            const int y = top + d * cellHeight;
            painter.setPen(Qt::black);
            painter.drawText(QRect(0, y, left - 8, cellHeight), Qt::AlignRight | Qt::AlignVCenter, kWeekdays[d]);
            for (int h = 0; h < 24; ++h) {
                const double value = report.hourOfWeek[d][h];
                const double share = highest > 0 ? value / highest : 0;
                const QColor color = value > 0
                                         ? QColor::fromRgbF(0.92 - 0.8 * share, 0.95 - 0.55 * share, 1.0 - 0.25 * share)
                                         : QColor(0xf2, 0xf3, 0xf5);
                const QRect cell(left + h * cellWidth, y, cellWidth - 1, cellHeight - 1);
                painter.fillRect(cell, color);
                painter.setPen(share > 0.55 ? Qt::white : Qt::black);
                if (value > 0) painter.drawText(cell, Qt::AlignCenter, QString::number(value, 'f', 1));
            }
        }
        painter.setPen(Qt::black);
        painter.drawText(QRect(left, top + 7 * cellHeight + 8, kChartWidth - left, 20), Qt::AlignLeft,
                         QString("Average concurrent uses of all modules by local hour; darkest: %1; grey: none")
                             .arg(highest, 0, 'f', 2));
    });
}

std::string figure(const std::string& svg, const std::string& caption) {
    return "<figure>" + svg + (caption.empty() ? "" : "<figcaption>" + escape(caption) + "</figcaption>") + "</figure>";
}

std::string peakCell(stats::LocalClock& clock, std::int64_t peak, stats::Seconds at) {
    return peak > 0 ? clock.text(at) : "";
}

std::string modulesTable(const Report& report, stats::LocalClock& clock) {
    std::string out =
        "<table><thead><tr><th>module</th><th>sessions</th><th>clients</th><th>hours</th><th>peak uses</th>"
        "<th>peak uses at</th><th>peak clients</th><th>peak clients at</th></tr></thead><tbody>\n";
    for (const auto& m : report.modules) {
        out += "<tr><td>" + escape(m.name) + "</td><td>" + std::to_string(m.sessions) + "</td><td>" +
               std::to_string(m.clients) + "</td><td>" + stats::hoursText(m.seconds) + "</td><td>" +
               std::to_string(m.peakUses) + "</td><td>" + peakCell(clock, m.peakUses, m.peakUsesAt) + "</td><td>" +
               std::to_string(m.peakClients) + "</td><td>" + peakCell(clock, m.peakClients, m.peakClientsAt) +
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
figure svg { width: 100%; height: auto; display: block; }
table { border-collapse: collapse; width: 100%; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.5em; text-align: right; }
th:first-child, td:first-child { text-align: left; word-break: break-word; }
thead { display: table-header-group; }
tr { break-inside: avoid; page-break-inside: avoid; }
tbody tr:nth-child(even) { background: #f4f6f8; }
.definitions { font-size: 0.85em; color: #444; }
.skipped { color: #a00; }
@page { size: A4; margin: 15mm; }
@media print {
  body { margin: 0; max-width: none; padding: 0; font-size: 10pt; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  h2 { break-after: avoid; page-break-after: avoid; }
}
)";

}  // namespace

bool writeHtmlReport(const Report& report, stats::LocalClock& clock, const std::string& file, std::string& error) {
    const std::string period =
        stats::formatDate(report.period.firstDay) + " to " + stats::formatDate(report.period.lastDay);
    const auto& t = report.total;
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Usage statistics " + period +
        "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    html += "<h1>Tallykeep usage statistics</h1>\n<p class=\"lead\">" + period + ", local time " + escape(report.zone) +
            "; made " + clock.text(static_cast<stats::Seconds>(std::time(nullptr))) + "</p>\n";
    html += "<dl class=\"totals\">\n<dt>Sessions</dt><dd>" + std::to_string(t.sessions) +
            "</dd>\n<dt>Clients</dt><dd>" + std::to_string(t.clients) + "</dd>\n<dt>Modules</dt><dd>" +
            std::to_string(report.modules.size()) + "</dd>\n<dt>Hours</dt><dd>" + stats::hoursText(t.seconds) +
            "</dd>\n<dt>Peak concurrent uses</dt><dd>" + std::to_string(t.peakUses) +
            (t.peakUses > 0 ? " at " + clock.text(t.peakUsesAt) : "") + "</dd>\n<dt>Peak distinct clients</dt><dd>" +
            std::to_string(t.peakClients) + (t.peakClients > 0 ? " at " + clock.text(t.peakClientsAt) : "") +
            "</dd>\n<dt>Skipped rows</dt><dd" + (report.skipped.total() > 0 ? " class=\"skipped\"" : "") + ">" +
            std::to_string(report.skipped.total());
    if (report.skipped.total() > 0)
        html += " (" + std::to_string(report.skipped.badTime) + " with START or END not a time, " +
                std::to_string(report.skipped.endBeforeStart) + " with END before START)";
    html += "</dd>\n</dl>\n";

    if (report.modules.empty()) {
        html += "<p>No module was used in this period.</p>\n";
    } else {
        html += "<h2>Daily peak of concurrent uses per module</h2>\n" + dailyChart(report) + "\n";
        html += "<h2>Hours of use per module</h2>\n" + hoursChart(report) + "\n";
    }
    html += "<h2>Average concurrent uses by hour of the week</h2>\n" + figure(hourOfWeekGrid(report), "") + "\n";
    html += "<h2>Modules</h2>\n" + modulesTable(report, clock);
    html += "<h2>Clients</h2>\n" + clientsTable(report);
    html += "<h2>Definitions</h2>\n<div class=\"definitions\">";
    std::string definitions = stats::kDefinitions;
    for (std::size_t start = 0; start < definitions.size();) {
        const auto end = definitions.find('\n', start);
        html += "<p>" + escape(definitions.substr(start, end - start)) + "</p>\n";
        start = end == std::string::npos ? definitions.size() : end + 1;
    }
    html += "</div>\n</body>\n</html>\n";

    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        error = file + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(html.data(), 1, html.size(), out) == html.size();
    if (std::fclose(out) != 0 || !written) {
        error = file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
