#include "log/DailyLog.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "log/Escape.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "util/TextMode.h"
#include "util/ThrottledReport.h"

namespace {

constexpr const char* kLogWriteFailed = "Failed to write log file";
constexpr const char* kLinesDropped = "Log lines dropped: the log cannot be written and 100000 lines wait already";
constexpr const char* kLinesLost = "Log lines lost at exit, the log could not be written: ";
// Kept lines go out in pieces of about this size, so that a long backlog never needs one big buffer.
constexpr std::size_t kChunkBytes = 64 * 1024;

static_assert(kKeptLogLineLimit == 100000, "kLinesDropped names the limit");

// What one write met; reported after the lock is released, so that a slow standard error holds up no other writer.
struct Outcome {
    std::string openFailure;   // "<path>: <reason>" of a file that could not be opened
    std::string writeFailure;  // why a write failed
    bool dropped = false;      // the line was not kept: the limit was reached
};

// The lines of the daily log that have not reached their files yet: per file in the order of its first kept line,
// each file's lines oldest first. One process-wide object; its lock keeps the file steps of concurrent writers apart.
class KeptLines {
public:
    KeptLines() = default;
    // One last try at exit; what still cannot be written is reported, so that the loss is not silent.
    ~KeptLines();
    KeptLines(const KeptLines&) = delete;
    KeptLines& operator=(const KeptLines&) = delete;

    // Keeps line for the file at path behind the lines kept before, then writes what can be written.
    Outcome write(std::string path, std::string line);
    std::size_t size();

private:
    struct File {
        std::string path;
        std::deque<std::string> lines;
    };

    // Need mutex_.
    void keep(std::string path, std::string line);
    void writeAll(Outcome& outcome);
    void writeFile(File& file, Outcome& outcome);

    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<File> files_;
    std::size_t count_ = 0;
    bool lineBroken_ = false;  // a write failed part way and could not be cut back
};

util::ThrottledReport openFailures(kLogOpenFailed);
util::ThrottledReport writeFailures(kLogWriteFailed);
util::ThrottledReport droppedLines(kLinesDropped);
platform::SingleMessageBox openFailureBox(kLogOpenFailed, platform::MessageIcon::Error);
KeptLines keptLines;  // after the reports: its destructor runs before theirs

KeptLines::~KeptLines() {
    std::lock_guard lock(mutex_);
    Outcome ignored;
    writeAll(ignored);
    if (count_ > 0) platform::printErrorLine(kLinesLost + std::to_string(count_));
}

Outcome KeptLines::write(std::string path, std::string line) {
    Outcome outcome;
    std::lock_guard lock(mutex_);
    if (count_ >= kKeptLogLineLimit) writeAll(outcome);  // the log may be writable again: make room first
    if (count_ >= kKeptLogLineLimit) {
        outcome.dropped = true;
        return outcome;
    }
    keep(std::move(path), std::move(line));
    writeAll(outcome);
    return outcome;
}

std::size_t KeptLines::size() {
    std::lock_guard lock(mutex_);
    return count_;
}

void KeptLines::keep(std::string path, std::string line) {
    auto file = std::find_if(files_.rbegin(), files_.rend(), [&](const File& kept) { return kept.path == path; });
    if (file == files_.rend()) {
        files_.push_back(File{std::move(path), {}});
        file = files_.rbegin();
    }
    file->lines.push_back(std::move(line));
    ++count_;
}

void KeptLines::writeAll(Outcome& outcome) {
    for (File& file : files_) writeFile(file, outcome);
    std::erase_if(files_, [](const File& file) { return file.lines.empty(); });
}

void KeptLines::writeFile(File& file, Outcome& outcome) {
    if (!platform::pathExists(file.path)) platform::createFoldersAlong(file.path);
    platform::AppendFile out(file.path);
    if (!out.opened()) {
        outcome.openFailure = out.openStatus().text();
        return;
    }
    // A write that could not be cut back may have left part of a line: the next line starts on a line of its own.
    bool ownLine = lineBroken_ && out.initialSize() > 0;
    while (!file.lines.empty()) {
        std::string chunk = ownLine ? "\r\n" : "";
        std::size_t taken = 0;
        while (taken < file.lines.size() && (taken == 0 || chunk.size() + file.lines[taken].size() <= kChunkBytes)) {
            chunk += file.lines[taken++];
        }
        if (const base::Status appended = out.append(chunk); !appended) {
            outcome.writeFailure = appended.text();
            if (!out.cutBack()) lineBroken_ = true;
            return;  // the lines stay kept, the failed one first
        }
        lineBroken_ = false;
        ownLine = false;
        file.lines.erase(file.lines.begin(), file.lines.begin() + static_cast<std::ptrdiff_t>(taken));
        count_ -= taken;
    }
}

}  // namespace

std::string dailyLogPath(const std::string& folder, const platform::LocalTime& date) {
    char relative[64];
    std::snprintf(relative, sizeof relative, "/%04d/%02d/%02d.log", date.year, date.month, date.day);
    return folder + relative;
}

void writeDailyLog(const platform::Env& env, std::string text) {
    writeDailyLog(env.layout.logFolder(), platform::toLocalTime(env.clock.wallNow()), std::move(text));
}

void writeDailyLog(const std::string& folder, const platform::LocalTime& t, std::string text) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d\t::", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    // Escaped, the text holds no line feed: the only one is the line's own end, stored as CR LF.
    std::string line = util::toTextMode(stamp + escapeRequestText(text) + "\n");
    const Outcome outcome = keptLines.write(dailyLogPath(folder, t), std::move(line));
    if (!outcome.openFailure.empty()) {
        openFailures.count(outcome.openFailure);
        openFailureBox.show();
    }
    if (!outcome.writeFailure.empty()) writeFailures.count(outcome.writeFailure);  // a full disk must not flood stderr
    if (outcome.dropped) droppedLines.count({});
}

std::size_t keptDailyLogLines() { return keptLines.size(); }
