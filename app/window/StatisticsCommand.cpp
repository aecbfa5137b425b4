/*
 * Runs the statistics script in the background and reports how it ended. run starts the child and
 * the reap timer only when the script path fits; reap, every 250 ms, stops the timer once the
 * child has ended and passes feedbackText's line to the feedback or to standard error.
 */
#include "app/window/StatisticsCommand.h"

#include "platform/Console.h"
#include "platform/WideText.h"

namespace {

constexpr std::size_t kMaxPathChars = 259;  // the text of a 260-character path buffer
constexpr const char* kWrittenTo = "Usage report written to ";
constexpr const char* kReportFile = "/report.html";

// The last line of the text that holds more than blanks; empty when none does.
std::string lastLine(const std::string& text) {
    // Lines are split at '\n' with a trailing '\r' dropped, so CRLF output works; each later line
    // holding a non-blank character replaces the earlier one, so "a\nb\n \n" gives "b".
    std::string last;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) last = std::move(line);
        start = end + 1;
    }
    return last;
}

}  // namespace

StatisticsCommand::StatisticsCommand(platform::Layout layout, QObject* parent)
    : QObject(parent), layout_(std::move(layout)) {
    reaper_.setInterval(kReapPeriodMs);
    connect(&reaper_, &QTimer::timeout, this, &StatisticsCommand::reap);
}

StatisticsCommand::~StatisticsCommand() = default;

StatisticsCommand::Paths StatisticsCommand::paths(const platform::Layout& layout) {
    Paths paths;
    paths.folder = layout.licenseFolder();
    const std::string script = layout.statisticsScript();
    // Measured in wide characters, not bytes; an overlong path leaves script empty, which run
    // treats as nothing to start.
    if (platform::wideLength(script) <= kMaxPathChars) paths.script = script;
    return paths;
}

void StatisticsCommand::run() {
    const Paths where = paths(layout_);
    if (where.script.empty()) return;
    if (child_.startScript(where.folder, where.script)) reaper_.start();
}

std::string StatisticsCommand::feedbackText(const platform::ChildProcess::Ended& ended) {
    const std::string folder = lastLine(ended.output);
    // Success needs both exit code 0 and a non-blank last line of output, which is taken as the
    // report's folder.
    if (ended.exitCode == 0 && !folder.empty()) return kWrittenTo + folder + kReportFile;
    const std::string error = lastLine(ended.errors);
    if (!error.empty()) return error;
    return ended.exitCode < 0 ? "The statistics script was ended by a signal"
                              : "The statistics script ended with exit code " + std::to_string(ended.exitCode);
}

void StatisticsCommand::reap() {
    if (child_.running()) return;
    reaper_.stop();
    if (const auto ended = child_.takeEnded()) {
        const std::string text = feedbackText(*ended);
        if (feedback_)
            feedback_(text);
        else
            platform::printErrorLine(text);
    }
}
