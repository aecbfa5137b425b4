/*
 * Starts the statistics script in the installation's License folder as a child process and polls
 * it with a timer until it has ended. paths builds both paths; run starts the child and the timer;
 * reap stops the timer once the child is gone.
 */
#include "app/StatisticsCommand.h"

#include "platform/InstallFolder.h"
#include "platform/WideText.h"

namespace {

constexpr const char* kLicenseFolder = "/License";
constexpr const char* kScriptName = "/show_Statistics.sh";
constexpr std::size_t kMaxPathChars = 259;  // the text of a 260-character path buffer

}  // namespace

StatisticsCommand::StatisticsCommand(QObject* parent) : QObject(parent) {
    reaper_.setInterval(kReapPeriodMs);
    connect(&reaper_, &QTimer::timeout, this, &StatisticsCommand::reap);
}

StatisticsCommand::~StatisticsCommand() = default;

StatisticsCommand::Paths StatisticsCommand::paths() {
    Paths paths;
    paths.folder = platform::installationFolder() + kLicenseFolder;
    const std::string script = paths.folder + kScriptName;
    // The length is measured with platform::wideLength, so a script path longer than kMaxPathChars
    // leaves script empty and run returns without starting anything.
    if (platform::wideLength(script) <= kMaxPathChars) paths.script = script;
    return paths;
}

void StatisticsCommand::run() {
    const Paths where = paths();
    if (where.script.empty()) return;
    if (child_.startScript(where.folder, where.script)) reaper_.start();
}

void StatisticsCommand::reap() {
    if (!child_.running()) reaper_.stop();
}
