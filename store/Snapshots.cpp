/*
 * Writes snapshots of the usage database and of its history into one folder, and removes the old
 * ones. take runs write for the database, then takeHistory (a second write, only when the store's
 * history change count moved), then removeBeyondKeep. Every write adds its name to the list file
 * before copying anything. listed(), which keeps only the list's names that are snapshot names and
 * regular files in the folder, is the only source for both removal and list(), so files this
 * server never listed are never touched. The counters are atomics; historyChanges_ and
 * historyWritten_ are used by take's thread alone.
 */
#include "store/Snapshots.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "db/Sqlite.h"
#include "platform/FileSystem.h"
#include "platform/LocalTime.h"
#include "store/History.h"
#include "store/License.h"

namespace {

// kHistoryPrefix begins with kPrefix, so isSnapshotName can test kPrefix for both kinds.
constexpr std::string_view kPrefix = "license-";
constexpr std::string_view kHistoryPrefix = "license-history-";
constexpr std::string_view kSuffix = ".db";
// A snapshot being written is "." + its name + ".partial".
constexpr std::string_view kTemporarySuffix = ".partial";
// Room for the names of the most snapshots --backup-keep allows, many times over.
constexpr std::size_t kMaxListBytes = std::size_t{8} << 20;

bool isHistoryName(const std::string& name) { return name.starts_with(kHistoryPrefix); }

bool isSnapshotName(const std::string& name) {
    // "license-" or "license-history-", then "YYYYMMDD-HHMMSS.db".
    const std::size_t prefix = isHistoryName(name) ? kHistoryPrefix.size() : kPrefix.size();
    // The length depends on the prefix: "license-20261217-061500.db" is 8 + 15 + 3 = 26 bytes, and
    // its history counterpart is 34.
    if (name.size() != prefix + 15 + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    for (std::size_t i = prefix; i < prefix + 15; ++i) {
        // Of the 15 characters, the ninth is the dash between date and time and the rest must be
        // digits; month, day and hour ranges are not checked.
        const bool dash = i == prefix + 8;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

bool isTemporaryName(const std::string& name) {
    // The size guard keeps substr within bounds. For ".license-20261217-061500.db.partial", the
    // leading dot and ".partial" are stripped and the rest must be a snapshot name.
    return name.size() > 1 + kTemporarySuffix.size() && name[0] == '.' && name.ends_with(kTemporarySuffix) &&
           isSnapshotName(name.substr(1, name.size() - 1 - kTemporarySuffix.size()));
}

// "ok" from PRAGMA quick_check, else what it found (its first line) or why it could not run.
base::Status quickCheck(const std::string& path) {
    // Opened read-only, so the check neither creates the file nor changes it.
    sqlite::Connection check(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!check.open()) return base::Status::failure("cannot be opened for its check: " + check.error());
    sqlite::Statement pragma(check.get(), "PRAGMA quick_check;");
    // A statement that cannot be prepared, or yields no row, reports the connection's message.
    if (!pragma.prepared() || pragma.step() != SQLITE_ROW) return base::Status::failure("check: " + check.error());
    const std::string verdict(pragma.text(0));
    if (verdict != "ok") return base::Status::failure("check found: " + verdict);
    return {};
}

}  // namespace

// A keep of 0 becomes 1, so removeBeyondKeep leaves at least the newest snapshot of each kind.
Snapshots::Snapshots(License& store, StoreReports& reports, std::string folder, std::size_t keep)
    : store_(store), reports_(reports), folder_(std::move(folder)), keep_(std::max<std::size_t>(keep, 1)) {}

// The time is local, and only to the second, so two takes within one second share a name, which
// the list then holds once.
std::string Snapshots::nameFor(std::time_t instant, bool history) {
    const platform::LocalTime t = platform::toLocalTime(instant);
    char name[64];
    std::snprintf(name, sizeof name, "license-%s%04d%02d%02d-%02d%02d%02d.db", history ? "history-" : "", t.year,
                  t.month, t.day, t.hour, t.minute, t.second);
    return name;
}

base::Result<std::string> Snapshots::take(std::time_t now) {
    base::Result<std::string> made = write(now);
    if (!made.ok()) {
        // After a failed database snapshot, neither a history snapshot nor any removal runs.
        ++failures_;
        return made;
    }
    ++taken_;
    lastTaken_ = now;
    // Cleared first, so historyWritten names only what this take wrote.
    historyWritten_.clear();
    takeHistory(now);
    removeBeyondKeep();
    return made;
}

void Snapshots::takeHistory(std::time_t now) {
    const std::uint64_t changes = store_.historyChanges();
    // historyChanges_ is empty before the first history snapshot, so the first take writes one
    // whenever the history file exists.
    if (historyChanges_ == changes || !platform::pathExists(store_.historyPath())) return;
    const base::Result<std::string> made = write(now, true);
    if (!made.ok()) {
        ++failures_;
        // historyChanges_ stays as it was, so the next take tries the history snapshot again.
        return reports_.error(made.status().text());
    }
    historyChanges_ = changes;
    historyWritten_ = made.value();
}

base::Result<std::string> Snapshots::write(std::time_t now, bool history) {
    const std::string name = nameFor(now, history);
    const std::string path = folder_ + "/" + name;
    const std::string temporary = folder_ + "/." + name + std::string(kTemporarySuffix);
    // Removes the temporary file on every return before cleanup.keep is set, including a failure
    // that left a partial copy.
    struct RemoveOnFailure {
        const std::string& path;
        bool keep = false;
        ~RemoveOnFailure() {
            if (!keep) platform::removeFile(path);
        }
    } cleanup{temporary};
    // Makes the folder, private, when it does not exist yet.
    platform::createFoldersAlong(temporary, platform::FolderAccess::Private);
    removeUnfinished();
    // Listed before it is written: a snapshot a crash leaves behind is still this server's to remove.
    std::vector<std::string> names = listed();
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    if (const base::Status noted = writeList(names); !noted)
        return base::Status::failure("Backup failed: the list of snapshots " + noted.message(), noted.systemError());
    if (const base::Status copied =
            history ? History::snapshot(store_.historyPath(), temporary) : store_.backup(temporary);
        !copied)
        return base::Status::failure("Backup failed: " + copied.message(), copied.systemError());
    // This failure carries no system error; the message names the temporary file.
    if (const base::Status checked = quickCheck(temporary); !checked)
        return base::Status::failure("Backup failed: " + temporary + " " + checked.message());
    if (const base::Status synced = platform::syncFile(temporary); !synced)
        return base::Status::failure("Backup failed: sync " + synced.message(), synced.systemError());
    // Only a copy that passed its check and was synced gets the snapshot's name.
    if (const base::Status renamed = platform::renameDurably(temporary, path); !renamed)
        return base::Status::failure("Backup failed: rename to " + renamed.message(), renamed.systemError());
    cleanup.keep = true;
    // The path is the folder joined with the name, as later paths from list() are.
    return path;
}

void Snapshots::removeUnfinished() const {
    const base::Result<platform::Folder> folder = platform::Folder::open(folder_, platform::Folder::AtLink::Follow);
    if (!folder.ok()) return;
    for (const std::string& name : folder.value().entries()) {
        // Should it stay, the copy into it fails and says why.
        if (isTemporaryName(name)) (void)folder.value().removeRegularFile(name);
    }
}

std::vector<std::string> Snapshots::listed() const {
    std::vector<std::string> names;
    const std::string listPath = folder_ + "/" + kListName;
    // A list beyond kMaxListBytes is a read failure like any other.
    const base::Result<std::string> text = platform::readWholeFile(listPath, kMaxListBytes);
    if (!text.ok()) {
        // None yet, or no folder yet, is no list to say anything of.
        const int error = text.status().systemError();
        // On any error the result is empty, so nothing is removed this time; only a missing file
        // or folder stays unreported.
        if (error != ENOENT && error != ENOTDIR) {
            reports_.error("Backup: the list of snapshots " + listPath + " cannot be read: " + text.status().text() +
                           "; the snapshots it named are not removed");
        }
        return names;
    }
    const base::Result<platform::Folder> folder = platform::Folder::open(folder_, platform::Folder::AtLink::Follow);
    // A folder that cannot be opened yields no names either.
    if (!folder.ok()) return names;
    std::size_t start = 0;
    while (start < text.value().size()) {
        // A last line without a newline is still read; the empty text after a final newline fails
        // isSnapshotName.
        const std::size_t end = std::min(text.value().find('\n', start), text.value().size());
        std::string name = text.value().substr(start, end - start);
        start = end + 1;
        // A name of the list is only ever one of our names in this folder, never a path out of it.
        if (isSnapshotName(name) && folder.value().holdsRegularFile(name)) names.push_back(std::move(name));
    }
    // The names' times sort as text.
    std::sort(names.begin(), names.end());
    // A name listed twice counts once, so a duplicate line cannot make a snapshot look like two.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

base::Status Snapshots::writeList(const std::vector<std::string>& names) const {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    // One name a line, each ending in a newline, as listed() parses it.
    return platform::replaceFileDurably(folder_ + "/" + kListName, text);
}

std::vector<std::string> Snapshots::list() const {
    std::vector<std::string> paths = listed();
    for (std::string& name : paths) name = folder_ + "/" + name;
    return paths;
}

void Snapshots::removeBeyondKeep() {
    const std::vector<std::string> names = listed();
    // The newest keep of each kind stay: the database's and the history's.
    const auto histories = static_cast<std::size_t>(std::count_if(names.begin(), names.end(), isHistoryName));
    // With each kind within keep, no folder is opened and the list is not rewritten.
    if (names.size() - histories <= keep_ && histories <= keep_) return;
    const base::Result<platform::Folder> folder = platform::Folder::open(folder_, platform::Folder::AtLink::Follow);
    if (!folder.ok()) return;
    std::size_t seenOfKind[2] = {0, 0};
    // Database names sort before history names ('2' before 'h'), and within each kind the oldest
    // come first.
    const std::size_t ofKind[2] = {names.size() - histories, histories};
    std::vector<std::string> stay;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int kind = isHistoryName(names[i]) ? 1 : 0;
        // Only the newest keep of each kind stay. With 10 database snapshots and keep 7, 10 − 7 =
        // 3, so the ones seen 0, 1 and 2 go and the other seven stay. When a kind has no more than
        // keep, the bound is 0 and all of that kind stay.
        if (seenOfKind[kind]++ >= ofKind[kind] - std::min(keep_, ofKind[kind])) {
            stay.push_back(names[i]);
            continue;
        }
        if (const base::Status removed = folder.value().removeRegularFile(names[i]); !removed) {
            ++failures_;
            reports_.error("Backup: an old snapshot cannot be removed: " + folder_ + "/" + names[i] + ": " +
                           removed.text());
            // A snapshot that could not be removed stays listed, so a later take tries it again.
            stay.push_back(names[i]);
        }
    }
    // The list is rewritten with the survivors only, dropping the removed names.
    if (const base::Status noted = writeList(stay); !noted) {
        ++failures_;
        reports_.error("Backup: the list of snapshots cannot be written: " + noted.text());
    }
}
