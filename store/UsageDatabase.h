#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Status.h"
#include "db/Sqlite.h"
#include "platform/FileSystem.h"
#include "store/UsageWrite.h"

class OpenUses;

// Open records whose times cannot be trusted: a START or TIMESTAMP that is no time in SQLite's form, or
// lies more than kFutureSlack ahead. Found while the open records are read.
struct UntrustedTimes {
    static constexpr std::time_t kFutureSlack = 60;
    static constexpr std::size_t kShownIds = 5;
    std::size_t records = 0;
    std::vector<std::string> firstIds;  // the first kShownIds of them
    // The processes with such a TIMESTAMP (NULL, no time, in the future): they count as confirmed now.
    std::vector<std::pair<std::string, std::uint32_t>> unconfirmed;
};

// The usage database file with one connection kept open and its statements prepared once. The file is an
// ordinary SQLite file in WAL mode: a commit appends to License/license.db-wal and syncs it once, readers
// of other processes read their snapshot while the writer commits, and neither waits for the other. The
// -wal and -shm files stay beside the database (with its permissions) also after the exit, so that a
// reader who may not write the folder can still open it. Checkpoints are the owner's: nothing checkpoints
// on its own. A lock another process holds for writing makes statements wait, retrying in steps of at
// most 50 ms, for as long as it is held, until stopWaiting is set.
//
// Owned by License and used by one thread at a time (its writer thread, or start-up and exit).
class UsageDatabase {
public:
    // clock, which must outlive it, gives the moments the purges end records at and the now that open
    // records are read against.
    UsageDatabase(std::string path, const base::Clock& clock, const std::atomic<bool>& stopWaiting);
    UsageDatabase(const UsageDatabase&) = delete;
    UsageDatabase& operator=(const UsageDatabase&) = delete;

    // Opens the file (creating it, but never its folder), makes sure table LICENSE and its indexes exist
    // and prepares the statements. A failure carries SQLite's message; unusable() then tells whether the
    // file is there but is no usable database (as opposed to a file that cannot be opened at all, such as
    // a missing folder).
    base::Status open();
    void close();
    // Removes the log's files (-wal, -shm) of a file that was deleted or replaced; only while closed.
    void removeTheLog();
    bool isOpen() const { return insert_.prepared(); }
    bool unusable() const { return unusable_; }
    const std::string& path() const { return path_; }
    // False when the file at the path is no longer the one opened (deleted, or replaced by another).
    bool stillTheFile() const;

    // Runs one write; SQLite's result code (SQLITE_DONE when it worked).
    int run(const UsageWrite& write);
    // Inserts the open record use unless its process has an open record already.
    int restore(const UsageWrite& insert, const std::string& confirmed);
    // The module of the first record of client and pid, open or ended; empty with the step's result code
    // (SQLITE_DONE when there is no such record) otherwise.
    std::optional<std::string> findModule(const std::string& client, std::uint32_t pid, int& result);
    // Adds every open record to uses, in table order, with how long ago it was confirmed as of the clock's
    // now, and tells untrusted of the records whose times cannot be trusted; false when the reading failed
    // part way.
    bool readOpenRecords(OpenUses& uses, UntrustedTimes& untrusted);

    // Frames the log holds that no checkpoint has copied yet, as of the last commit.
    int uncheckpointedFrames() const { return logFrames_ - checkpointedFrames_; }
    // Frames committed since the last checkpoint was tried.
    int framesSinceCheckpoint() const { return framesSinceCheckpoint_; }
    // The log's size as of the last commit, in bytes.
    std::int64_t logBytes() const { return std::int64_t{logFrames_} * frameBytes_; }
    // Copies the log's frames into the database as far as no reader still needs them. Passive never waits
    // for anyone; truncate (for the exit) waits like a statement and then empties the log file.
    enum class Checkpoint { Passive, Truncate };
    base::Status checkpoint(Checkpoint kind);

    base::Status begin();
    base::Status commit();
    void rollback();
    // True outside a transaction, also when SQLite ended one on its own after a failure.
    bool autocommit() const { return connection_.autocommit(); }
    // SQLite's message for the last failure, also of the last open.
    std::string lastError() const;
    // The connection itself, for an online backup on it; null while closed.
    sqlite3* handle() const { return connection_.get(); }
    // Retries so far while another process held a lock. Any thread.
    std::uint64_t lockWaits() const { return lockWaits_; }

private:
    static int busyHandler(void* database, int retries);
    static int logCommitted(void* database, sqlite3* connection, const char* name, int frames);
    // Puts the open connection into WAL mode with the log synced at every commit and kept at the exit.
    void useTheLog();
    base::Status failToOpen(bool unusable);
    base::Status execute(const char* sql);

    const std::string path_;
    const base::Clock& clock_;
    const std::atomic<bool>& stopWaiting_;
    std::atomic<std::uint64_t> lockWaits_{0};
    std::optional<platform::FileIdentity> identity_;
    bool unusable_ = false;
    std::string error_;
    int logFrames_ = 0;           // frames in the log after the last commit
    int checkpointedFrames_ = 0;  // of those, copied into the database by the last checkpoint
    int framesSinceCheckpoint_ = 0;
    int frameBytes_ = 4096 + 24;  // a page and its frame header
    // An open record read had a PID written otherwise than the store writes it (beyond 32 bits, say): from
    // then on confirmations and ends find a process by its pattern, not by the store's own value.
    bool foreignPids_ = false;
    // Declared after the connection: statements are finalized before it closes.
    sqlite::Connection connection_;
    sqlite::Statement insert_;
    sqlite::Statement confirm_;
    sqlite::Statement end_;
    sqlite::Statement confirmForeign_;  // confirm_ and end_ for PIDs written otherwise than the store does
    sqlite::Statement endForeign_;
    sqlite::Statement close_;
    sqlite::Statement expire_;
    sqlite::Statement restore_;
    sqlite::Statement findModule_;
    sqlite::Statement listOpen_;
};
