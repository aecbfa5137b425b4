#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/Clock.h"
#include "base/Status.h"
#include "db/Sqlite.h"
#include "platform/FileSystem.h"
#include "store/History.h"
#include "store/UsageBackend.h"
#include "store/UsageWrite.h"

// The usage database as an SQLite file, with one connection kept open and its statements prepared once.
// The file is an ordinary SQLite file in WAL mode: a commit appends to License/license.db-wal and syncs it
// once, readers of other processes read their snapshot while the writer commits, and neither waits for
// the other. The -wal and -shm files stay beside the database (with its permissions) also after the exit,
// so that a reader who may not write the folder can still open it. Checkpoints are the idle maintenance:
// nothing checkpoints on its own. A lock another process holds for writing makes statements wait,
// retrying in steps of at most 50 ms, for as long as it is held, until stopWaitingForLocks().
//
// Owned by the writer and used by one thread at a time, as UsageBackend says.
class SqliteBackend final : public UsageBackend {
public:
    // clock, which must outlive it, gives the moments the purges end records at and the now that open
    // records are read against.
    SqliteBackend(std::string path, const base::Clock& clock);
    SqliteBackend(const SqliteBackend&) = delete;
    SqliteBackend& operator=(const SqliteBackend&) = delete;

    // Opens the file (creating it, but never its folder), makes sure table LICENSE and its indexes exist
    // and prepares the statements. unusable(): the file is there but is no usable database.
    base::Status open() override;
    void close() override;
    bool isOpen() const override { return insert_.prepared(); }
    bool unusable() const override { return unusable_; }
    // False when the file at the path is no longer the one opened (deleted, or replaced by another).
    bool stillTheSame() const override;
    // Removes the log's files (-wal, -shm) of a file that was deleted or replaced: read with the new
    // file, its pages would corrupt it.
    void forgetTheLost() override;

    BackendResult loadOpenUses(OpenUses& uses, UntrustedTimes& untrusted) override;
    Commit commit(std::span<const UsageWrite> writes, HeldBack& held) override;
    BackendResult restore(std::span<const OpenUses::Use> uses) override;
    Module findModule(const std::string& client, std::uint32_t pid) override;
    // Through SQLite's online backup on this connection, kPagesPerStep pages a step. The target takes no
    // journal and no syncs while it is copied; finish() gives it the rollback journal back.
    base::Result<std::unique_ptr<UsageSnapshot>> snapshotInto(const std::string& target) override;

    // The log holds frames no checkpoint has copied yet.
    bool wantsMaintenance() const override { return logFrames_ - checkpointedFrames_ > 0; }
    // kCheckpointFrames were committed since the last checkpoint.
    bool needsMaintenanceNow() const override;
    // A passive checkpoint: copies the log's frames into the database as far as no reader still needs
    // them. Fails, once until it is small again, when the log has grown past kLongLogBytes because a
    // reader holds an old snapshot.
    base::Status maintain() override;
    // A truncating checkpoint, which empties the log file unless a reader holds it (the next start
    // recovers it then).
    void maintainForExit() override;
    std::uint64_t lockWaits() const override { return lockWaits_; }
    void stopWaitingForLocks() override { stopWaiting_ = true; }

    // Through History, into License/license-history.db beside the database.
    HistoryStep moveToHistory(const std::string& cutoff, const std::string& keepCutoff, std::size_t limit) override;

    const std::string& path() const { return path_; }

private:
    class Snapshot;
    enum class Checkpoint { Passive, Truncate };

    // Runs one write; SQLite's result code (SQLITE_DONE when it worked).
    int run(const UsageWrite& write);
    // The purges' writes (Close, Expire): they end records at their last confirmation.
    int purge(const UsageWrite& write);
    // A result code in the store's terms, with the connection's message.
    BackendResult resultOf(int code) const;
    base::Status checkpoint(Checkpoint kind);
    base::Status begin();
    base::Status commitTransaction();
    void rollback();
    // SQLite's message for the last failure, also of the last open.
    std::string lastError() const;

    static int busyHandler(void* database, int retries);
    static int logCommitted(void* database, sqlite3* connection, const char* name, int frames);
    // Puts the open connection into WAL mode with the log synced at every commit and kept at the exit.
    void useTheLog();
    base::Status failToOpen(bool unusable);
    base::Status execute(const char* sql);

    const std::string path_;
    const base::Clock& clock_;
    std::atomic<bool> stopWaiting_{false};
    std::atomic<std::uint64_t> lockWaits_{0};
    std::optional<platform::FileIdentity> identity_;
    bool unusable_ = false;
    std::string error_;
    int logFrames_ = 0;           // frames in the log after the last commit
    int checkpointedFrames_ = 0;  // of those, copied into the database by the last checkpoint
    int framesSinceCheckpoint_ = 0;
    int frameBytes_ = 4096 + 24;  // a page and its frame header
    bool longLogSaid_ = false;    // the log's growth was said
    // An open record read had a PID written otherwise than the store writes it (beyond 32 bits, say): from
    // then on confirmations and ends find a process by its pattern, not by the store's own value.
    bool foreignPids_ = false;
    History history_;  // opened by the first move that has something to move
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
