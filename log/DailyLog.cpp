#include "log/DailyLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/Escape.h"
#include "platform/FileSystem.h"
#include "platform/InstallFolder.h"
#include "platform/MessageBox.h"
#include "platform/TextMode.h"
#include "platform/ThrottledReport.h"

namespace {

constexpr const char* kLogWriteFailed = "Failed to write log file";

std::mutex dailyLogLock;  // Guards the file steps of one write, process-wide.
bool lineBroken = false;  // Guarded by dailyLogLock: the last write failed, maybe part way.
platform::ThrottledReport writeFailures(kLogWriteFailed);

// Writes line to the open file and closes it; the error text when the write came short or the close
// failed (the buffered bytes reach the file only there), "" on success.
std::string writeAndClose(std::FILE* file, const std::string& line) {
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    int error = written ? 0 : errno;
    if (std::fclose(file) != 0 && error == 0) error = errno;
    if (written && error == 0) return {};
    return std::strerror(error != 0 ? error : EIO);
}

}  // namespace

std::string dailyLogPath(const platform::LocalTime& date) {
    char relative[64];
    std::snprintf(relative, sizeof relative, "Log/%04d/%02d/%02d.log", date.year, date.month, date.day);
    return platform::installationPath(relative);
}

void writeDailyLog(std::string text, const platform::LocalTimeSource& now) {
    const platform::LocalTime t = now();
    const std::string path = dailyLogPath(t);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d\t::", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    // Escaped, the text holds no line feed: the only one is the line's own end, stored as CR LF.
    const std::string line = platform::toTextMode(stamp + escapeRequestText(text) + "\n");
    bool opened = false;
    std::string failure;
    {
        std::lock_guard lock(dailyLogLock);
        if (!platform::pathExists(path)) platform::createFoldersAlong(path);
        if (std::FILE* file = std::fopen(path.c_str(), "ae")) {
            opened = true;
            // A failed write may have left part of a line: the next line starts on a line of its own.
            failure = writeAndClose(file, lineBroken ? "\r\n" + line : line);
            lineBroken = !failure.empty();
        }
    }
    if (!opened) {
        platform::messageBox(kLogOpenFailed, platform::MessageIcon::Error);
    } else if (!failure.empty()) {
        writeFailures.count(failure);  // a full disk must not flood standard error
    }
}
