#include "store/Snapshots.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "db/Sqlite.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/LocalTime.h"
#include "store/License.h"

namespace {

constexpr std::string_view kPrefix = "license-";
constexpr std::string_view kSuffix = ".db";
constexpr std::string_view kTemporarySuffix = ".db.partial";
// "license-" + "YYYYMMDD-HHMMSS" + ".db"
constexpr std::size_t kNameLength = kPrefix.size() + 15 + kSuffix.size();

bool isSnapshotName(const std::string& name) {
    if (name.size() != kNameLength || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    for (std::size_t i = kPrefix.size(); i < kPrefix.size() + 15; ++i) {
        const bool dash = i == kPrefix.size() + 8;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

// "ok" from PRAGMA quick_check, else what it found (its first line) or why it could not run.
base::Status quickCheck(const std::string& path) {
    sqlite::Connection check(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!check.open()) return base::Status::failure("cannot be opened for its check: " + check.error());
    sqlite::Statement pragma(check.get(), "PRAGMA quick_check;");
    if (!pragma.prepared() || pragma.step() != SQLITE_ROW) return base::Status::failure("check: " + check.error());
    const std::string verdict(pragma.text(0));
    if (verdict != "ok") return base::Status::failure("check found: " + verdict);
    return {};
}

}  // namespace

Snapshots::Snapshots(License& store, std::string folder, std::size_t keep)
    : store_(store), folder_(std::move(folder)), keep_(std::max<std::size_t>(keep, 1)) {}

std::string Snapshots::nameFor(std::time_t instant) {
    const platform::LocalTime t = platform::toLocalTime(instant);
    char name[64];
    std::snprintf(name, sizeof name, "license-%04d%02d%02d-%02d%02d%02d.db", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return name;
}

base::Result<std::string> Snapshots::take(std::time_t now) {
    base::Result<std::string> made = write(now);
    if (!made.ok()) {
        ++failures_;
        return made;
    }
    ++taken_;
    lastTaken_ = now;
    removeBeyondKeep();
    return made;
}

base::Result<std::string> Snapshots::write(std::time_t now) {
    const std::string name = nameFor(now);
    const std::string path = folder_ + "/" + name;
    const std::string temporary =
        folder_ + "/." + name.substr(0, name.size() - kSuffix.size()).append(kTemporarySuffix);
    struct RemoveOnFailure {
        const std::string& path;
        bool keep = false;
        ~RemoveOnFailure() {
            if (!keep) platform::removeFile(path);
        }
    } cleanup{temporary};
    platform::createFoldersAlong(temporary, platform::FolderAccess::Private);
    platform::removeFile(temporary);  // a copy an earlier run left unfinished
    if (const base::Status copied = store_.backup(temporary); !copied)
        return base::Status::failure("Backup failed: " + copied.message(), copied.systemError());
    if (const base::Status checked = quickCheck(temporary); !checked)
        return base::Status::failure("Backup failed: " + temporary + " " + checked.message());
    if (const base::Status synced = platform::syncFile(temporary); !synced)
        return base::Status::failure("Backup failed: sync " + synced.message(), synced.systemError());
    if (const base::Status renamed = platform::renameDurably(temporary, path); !renamed)
        return base::Status::failure("Backup failed: rename to " + renamed.message(), renamed.systemError());
    cleanup.keep = true;
    return path;
}

std::vector<std::string> Snapshots::list() const {
    std::vector<std::string> names;
    for (std::string& name : platform::folderEntries(folder_)) {
        if (isSnapshotName(name)) names.push_back(std::move(name));
    }
    // The names' times sort as text.
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = folder_ + "/" + name;
    return names;
}

void Snapshots::removeBeyondKeep() {
    const std::vector<std::string> all = list();
    if (all.size() <= keep_) return;
    for (std::size_t i = 0; i + keep_ < all.size(); ++i) {
        if (const base::Status removed = platform::removeFileOrSay(all[i]); !removed) {
            ++failures_;
            platform::printErrorLine("Backup: an old snapshot cannot be removed: " + removed.text());
        }
    }
}
