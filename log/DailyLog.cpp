#include "log/DailyLog.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/FileSystem.h"
#include "platform/InstallFolder.h"
#include "platform/MessageBox.h"
#include "platform/TextMode.h"

namespace {

std::mutex dailyLogLock;  // Guards the file steps of one write, process-wide.

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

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
    const std::string line = platform::toTextMode(stamp + text + "\n");
    {
        std::lock_guard lock(dailyLogLock);
        if (!platform::pathExists(path)) platform::createFoldersAlong(path);
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "ae"));
        if (file) {
            std::fwrite(line.data(), 1, line.size(), file.get());
            return;
        }
    }
    platform::messageBox(kLogOpenFailed, platform::MessageIcon::Error);
}
