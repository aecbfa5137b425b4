#include "log/DailyLog.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/InstallFolder.h"
#include "platform/MessageBox.h"
#include "platform/TextMode.h"

namespace {

std::mutex dailyLogLock;  // Guards the file steps of one write, process-wide.

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Creates every folder along path, outermost first; failures show up when the file is opened.
void createFoldersAlong(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (!exists(folder)) ::mkdir(folder.c_str(), 0777);
    }
}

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
        if (!exists(path)) createFoldersAlong(path);
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "ae"));
        if (file) {
            std::fwrite(line.data(), 1, line.size(), file.get());
            return;
        }
    }
    platform::messageBox(kLogOpenFailed, platform::MessageIcon::Error);
}
