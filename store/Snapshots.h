#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/Status.h"
#include "store/StoreReports.h"

class License;

// The backups of the usage database in one folder: consistent snapshots named
// license-YYYYMMDD-HHMMSS.db (local time), of which the newest keep are kept; and of its history, when
// there is one, license-history-YYYYMMDD-HHMMSS.db, taken with the first snapshot and after each change
// the retention made to it, the newest keep of them kept too. The folder may hold other
// files, or be shared: only the snapshots this server wrote are ever removed, as the list of them it keeps
// in the folder (kListName, a name a line) tells, and never through a symbolic link. Made by whoever
// schedules the backups, which runs take on a thread of its own; the store must outlive it. The counts may
// be read from any thread.
class Snapshots {
public:
    static constexpr std::size_t kDefaultKeep = 7;
    // The list of the snapshots this server wrote, in the folder.
    static constexpr const char* kListName = ".tallykeep-snapshots";

    // What cannot be cleaned up (an old snapshot that stays, a list that cannot be read) goes to reports,
    // which must outlive it.
    Snapshots(License& store, StoreReports& reports, std::string folder, std::size_t keep);
    Snapshots(const Snapshots&) = delete;
    Snapshots& operator=(const Snapshots&) = delete;

    // Adds the name for now to the list, writes a snapshot of the store to a temporary name in the folder,
    // checks it (PRAGMA quick_check), syncs it and renames it to that name, then removes the oldest listed
    // snapshots beyond keep. A temporary file that an earlier run left (one killed while it copied) goes
    // first. The snapshot's path on success; a failure says which step failed and leaves no temporary file
    // behind.
    base::Result<std::string> take(std::time_t now);

    // The snapshots this server wrote that are in the folder, as paths: the database's oldest first, then
    // the history's.
    std::vector<std::string> list() const;
    // The history's snapshot the last take wrote, as a path; empty when it wrote none. The taker's thread.
    const std::string& historyWritten() const { return historyWritten_; }
    const std::string& folder() const { return folder_; }
    std::uint64_t taken() const { return taken_; }
    std::uint64_t failures() const { return failures_; }
    // When the last snapshot was taken (0 before the first).
    std::time_t lastTaken() const { return lastTaken_; }

    // The snapshot's file name for a local time: "license-20261217-061500.db", or of the history's,
    // "license-history-20261217-061500.db".
    static std::string nameFor(std::time_t instant, bool history = false);

private:
    base::Result<std::string> write(std::time_t now, bool history = false);
    // The history's snapshot, when the history changed since the last: a failure is reported and counted.
    void takeHistory(std::time_t now);
    // Removes the temporary files of snapshots an earlier run left unfinished.
    void removeUnfinished() const;
    void removeBeyondKeep();
    // The names of the list that are snapshot names and regular files in the folder, oldest first.
    std::vector<std::string> listed() const;
    base::Status writeList(const std::vector<std::string>& names) const;

    License& store_;
    StoreReports& reports_;
    const std::string folder_;
    const std::size_t keep_;
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::time_t> lastTaken_{0};
    std::optional<std::uint64_t> historyChanges_;
    std::string historyWritten_;  // by the last take  // the store's count at the last history snapshot
};
