// tallykeep-stats: usage figures from Tallykeep's usage database. See kUsage for the command line.

#include <QApplication>
#include <cstdio>
#include <iostream>

#include "HtmlReport.h"
#include "platform/InstallFolder.h"
#include "stats/Arguments.h"
#include "stats/Report.h"
#include "stats/UsageReader.h"
#include "stats/Writers.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int failed(const std::string& message) {
    std::cerr << "tallykeep-stats: " << message << '\n';
    return kExitFailed;
}

int badArguments(const std::string& message) {
    std::cerr << "tallykeep-stats: " << message << "\n\n" << stats::kUsage;
    return kExitUsage;
}

// Qt's warnings (a missing runtime folder, fonts) are no business of the report's reader.
void quietQt(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::cerr << "tallykeep-stats: " << message.toStdString() << '\n';
}

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
    stats::Arguments args;
    std::string error;
    if (!stats::parseArguments(std::vector<std::string>(argv + 1, argv + argc), args, error))
        return badArguments(error);
    if (args.help) {
        print(std::string(stats::kUsage) + "\nDefinitions:\n" + stats::kDefinitions);
        return 0;
    }
    stats::LocalClock clock;
    stats::Day firstDay = 0, lastDay = 0;
    if (!args.now && !stats::resolvePeriod(args, clock.today(), firstDay, lastDay, error)) return badArguments(error);

    const std::string db = args.db ? *args.db : platform::installationPath("License/license.db");
    stats::UsageData data;
    stats::UsageReader reader(db);
    if (!reader.read(args.now ? stats::UsageReader::Rows::OpenOnly : stats::UsageReader::Rows::All, data))
        return failed(reader.error());
    if (data.skipped.total() > 0)
        std::cerr << "tallykeep-stats: " << db << ": " << stats::skippedText(data.skipped) << '\n';

    if (args.now) {
        print(args.json ? stats::openUsesJson(data, clock) : stats::openUsesTable(data, clock));
        return 0;
    }

    const stats::Report report =
        stats::computeReport(std::move(data), stats::Period::ofDays(firstDay, lastDay, clock), clock);
    if (args.csvFolder && !stats::writeCsvFolder(report, clock, *args.csvFolder, error)) return failed(error);
    if (args.htmlFile) {
        // Charts are drawn offscreen: the report needs no display, and must not open a window on one.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qInstallMessageHandler(quietQt);
        QApplication app(argc, argv);
        if (!writeHtmlReport(report, clock, *args.htmlFile, error)) return failed(error);
    }
    if (args.json) print(stats::reportJson(report, clock));
    if (!args.json && !args.csvFolder && !args.htmlFile) print(stats::reportTable(report, clock));
    return std::fflush(stdout) == 0 ? 0 : failed(std::string("cannot write the standard output"));
}
