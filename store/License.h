#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/Status.h"
#include "db/UsageTable.h"
#include "store/History.h"
#include "store/OpenUses.h"
#include "store/RepeatTimer.h"
#include "store/UsageDatabase.h"
#include "store/UsageWrite.h"
#include "util/ThrottledReport.h"

struct sqlite3;

// The usage store: every use of a module by a client process is a row of table LICENSE in
// <installation folder>/License/license.db, and the client registry holds, per client name, the process
// ids that are registered now.
//
// Owned by the usage service (one per process), which hands it to the server and the status listener and
// destroys it after their threads have ended. Every operation may be called from any thread: connection
// threads, the UI thread, the status listener and the purge worker.
//
// Decisions and writes. Each operation decides under the state lock (already registered, not registered)
// and applies its write at once to the open uses in memory, which the listing shows; the write then joins
// the queue of the writer thread. The writer takes every write that queued up while it was busy and
// commits them in one transaction, in arrival order, on the one connection it keeps open; a request
// waits until the transaction holding its write has been tried. So the registry, the open uses in memory
// and the records never disagree, and many clients share one sync of the disk.
//
// Nothing acknowledged is lost: a write that fails (full disk, no descriptors, a lock that is not let go)
// is kept in memory with its time, and written, in order, before the next ones; a write that fails alone
// (a constraint) never fails the others of its transaction. At exit what still cannot be written is saved
// to a file beside the database, which the next start writes first. Failed writes are reported on
// standard error at most once a minute.
class License {
public:
    using Registry = OpenUses::Registry;

    // Pending writes kept at most; each failure past it is counted and reported.
    static constexpr std::size_t kPendingLimit = 100000;
    // Only tests set it, to a client name: a batch with a write of that client holds the writer for a
    // minute first, as a writer that cannot turn.
    static constexpr const char* kTestHoldVariable = "TALLYKEEP_TEST_HOLD_WRITER_FOR";
    // Open records not confirmed for this long are stale; no purge closes a record confirmed since.
    static constexpr int kStaleMinutes = usagetable::kStaleMinutes;
    // How long the exit keeps trying to write what is pending before it saves it to the file.
    static constexpr auto kExitFlushTime = std::chrono::seconds(3);

    // The database path from the environment.
    License();
    // Opens or creates the database at databasePath (never its folder), makes sure table LICENSE exists,
    // writes what an earlier run left in the pending-writes file and loads the open records. A database
    // that cannot be opened leaves a store that keeps its writes pending; a file that is no usable
    // database also sets startupStatus().
    explicit License(std::string databasePath);
    // Closes the store unless close() did.
    virtual ~License();
    License(const License&) = delete;
    License& operator=(const License&) = delete;

    // Each command is one decision under the state lock and one trip through the writer's queue, so that
    // no other request acts between the parts of a command's rule.

    // connect: registers pid under client and inserts an open usage record. False, with nothing changed,
    // when the client has this pid registered already. A failed insert still gives true: the registration
    // stands, and the record is written, with its START, at the next chance.
    bool connect(const std::string& client, std::uint32_t pid, const std::string& module);
    // What an isconnect came to.
    enum class Confirmation {
        Confirmed,  // registered: its open records got a new TIMESTAMP (or another request registered it)
        Renewed,    // not registered: registered again with a new open record of its last known module
        Unknown,    // neither registered nor ever recorded (or the database cannot be read)
    };
    // isconnect: confirms a registered process; otherwise renews it from the module of its first record,
    // open or ended, looked up on the writer thread after every write queued before it.
    Confirmation confirm(const std::string& client, std::uint32_t pid);
    // Who ended a use through disconnect, for the counts of closed uses.
    enum class Closer { Client, Admin };
    // disconnect: takes pid out of the registry and sets END of the process's open records, together. The
    // number of records ended; 0, with nothing written, when the process was not registered.
    std::size_t disconnect(const std::string& client, std::uint32_t pid, Closer by = Closer::Client);

    // One line "CLIENT::MODULE::PID::NCORES" per open record, in table order, the records not written yet
    // included. From memory: never waits for the database.
    std::vector<std::string> listOpenUses();
    // The registered client names in ascending byte order. No database access.
    std::vector<std::string> listClients();
    // Reads the open records of the table again and rebuilds the open uses and the registry from them,
    // with the pending writes on top. Waits until the writer is idle.
    void loadOpenUses();

    // Ends open records not confirmed for 11 minutes at their last confirmation. The silence is measured on
    // the wall clock (TIMESTAMP) and on a clock that never jumps, so that a wall clock stepped back keeps no
    // use alive longer than 11 minutes of real silence; tests hand in a later steady now.
    // The number of records it ended.
    std::size_t purgeStale();
    std::size_t purgeStale(std::chrono::steady_clock::time_point now);
    // The same for the retention day count, but never for records confirmed within 11 minutes; then moves
    // the ended uses older than the retention days into the history (see History), on the writer thread in
    // short steps between the request batches, and purges the history. Waits until done.
    void purgeOld();
    // Stores days, or 0 when days is negative.
    void setRetentionDays(std::int32_t days);
    std::int32_t retentionDays() const { return retentionDays_; }
    // How long the history keeps a use, in days after its last confirmation; 0 when days is negative.
    void setHistoryDays(std::int32_t days);
    std::int32_t historyDays() const { return historyDays_; }
    const std::string& historyPath() const { return history_.path(); }
    // The uses in the history (0 until the retention first opened it), and those moved there since start.
    std::int64_t historyUses() const { return historyUses_; }
    std::uint64_t historyMoved() const { return historyMoved_; }
    // Goes up whenever the retention changed the history. Any thread.
    std::uint64_t historyChanges() const { return history_.changes(); }

    // Starts the worker that runs purgeOld once per period, unless this store started it already.
    // Throws what RepeatTimer::start throws.
    void startPurgeWorker(std::chrono::nanoseconds period = std::chrono::minutes(1));
    bool purgeStarted() const { return purgeStarted_; }

    // From now on statements give up instead of waiting for another process's lock, so that the
    // program's exit never waits on a foreign lock holder. Called when the server shuts down.
    void stopWaitingForLocks();

    // Stops the purge worker when this store started it, stops the writer, writes what is pending (trying
    // for at most kExitFlushTime) and saves what is left to the pending-writes file. False when
    // acknowledged writes were lost: dropped past kPendingLimit, or not saved. No operation may be called
    // after it, nor while it runs; a second call only answers again.
    bool close();
    // Copies the database into the SQLite file at target (made, or emptied first) through SQLite's online
    // backup on the writer's own connection, a few pages a step; writes queued meanwhile are committed
    // between the steps and copied along, so a request waits at most one step and the copy never starts
    // over for them. The copy is the database as it stands when the copy ends: it holds every write
    // acknowledged before the call. Waits until done; a failure says why (target is then incomplete).
    base::Status backup(const std::string& target);
    // Goes up whenever the writer takes a batch, copies a backup step or retries a foreign lock: a writer
    // whose count stands still while it is not idle is stuck. Any thread.
    std::uint64_t writerTurns() const { return writerTurns_ + database_.lockWaits(); }
    // True while the writer waits for work, with nothing queued.
    bool writerIdle();

    const std::string& databasePath() const { return databasePath_; }
    // Where writes that could not be stored by the exit wait for the next start.
    const std::string& pendingFilePath() const { return pendingFilePath_; }
    // A failure naming the database file and why it cannot be used; success when it can (or when only its
    // folder is missing).
    const base::Status& startupStatus() const { return startupStatus_; }
    // The first open's outcome: also a failure when the file could not be opened at all (no folder, no
    // rights), which leaves every write pending until it can.
    const base::Status& openStatus() const { return openStatus_; }
    // A copy of the client registry, for callers that show or check it.
    Registry registry();
    // Writes not stored yet: queued for the writer, being written (also while another process's lock holds
    // them up), or pending after a failure. What the metrics and the daemon's status line show.
    std::size_t pendingWrites();
    // Failed attempts to write, since construction.
    std::uint64_t writeFailures() const { return writeFailures_.total(); }
    // When the writer last committed a transaction; the clock's epoch when it has committed none yet.
    std::chrono::system_clock::time_point lastCommitTime() const {
        return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(lastCommit_.load()));
    }
    // How long the oldest write not stored yet (being written, or pending after a failure) has waited since
    // it was decided; zero when every write is stored. No lock: the writer publishes it.
    std::chrono::nanoseconds oldestPendingWriteAge() const {
        const auto oldest = oldestPending_.load();
        if (oldest == 0) return {};
        const auto made = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(oldest));
        return std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - made);
    }
    // A copy of every open record, in table order (the listing's order). No database access.
    std::vector<OpenUses::Use> openUses();
    // How many records of module are open now. No database access.
    std::size_t openUsesOf(std::string_view module);
    // The open records per module and the clients with an open record, without copying the records.
    struct OpenCounts {
        OpenUses::ModuleCounts perModule;
        std::size_t clients = 0;
    };
    OpenCounts openCounts();

    // Uses ended so far, by what ended them.
    struct Closed {
        std::uint64_t disconnect = 0;
        std::uint64_t stale = 0;
        std::uint64_t retention = 0;
        std::uint64_t admin = 0;
    };
    Closed closed();

private:
    // A caller's view of its queued work, on its stack until done is set.
    struct Waiter {
        bool done = false;                             // Guarded by stateLock_.
        Confirmation renewal = Confirmation::Unknown;  // a Renewal's outcome
    };
    // A process that an isconnect found unregistered: its module is looked up, and it is registered again.
    struct Renewal {
        std::string client;
        std::uint32_t pid;
    };
    // A copy of the database for backup, into the open connection target; its outcome is set when done.
    struct Backup {
        sqlite3* target;
        base::Status* outcome;
    };
    // The retention's move into the history, with the day counts as they stand when it runs. It runs after
    // its batch is answered; one that queues up while a move or a backup runs is answered without one.
    struct Retention {};
    struct Job {
        std::variant<UsageWrite, Renewal, Backup, Retention> work;
        Waiter* waiter = nullptr;
    };

    // Queues job, whose write (if any) the caller applied to memory under lock (stateLock_); then waits
    // until the writer has done it.
    Confirmation submit(std::unique_lock<std::mutex>& lock, Job job);
    // Adds job to the queue, counting its write; with stateLock_ held.
    void enqueue(Job job);
    // Takes every queued job for the writer, its writes now counted as the writer's; with stateLock_ held.
    std::vector<Job> takeQueue();
    void writerLoop();
    // Checkpoints the log with stateLock_ released (held by lock on entry and on return), the writer
    // counted busy meanwhile. Writer thread only.
    void checkpoint(std::unique_lock<std::mutex>& lock);
    // Writes the pending writes and then batch's, then renews the batch's Renewals; on the writer thread.
    void runBatch(std::vector<Job>& batch);
    // Adds write to the pending writes, unless they are at kPendingLimit (then it is counted as dropped).
    void keepPending(UsageWrite write);
    // Looks up each renewal's module and registers it again with a new open record, written at once.
    void renew(std::vector<Job>& batch);
    // Writes pending_ in one transaction; what fails stays in pending_. The first carried of them failed
    // before: that oldest one is tried alone first, so that a full disk costs one statement, not all.
    void writePending(std::size_t carried);
    // Drops the written writes from pending_, keeping those marked in kept.
    void finish(const std::vector<bool>& kept);
    // Reopens the database when the file was deleted or replaced, putting the open uses back into it.
    void checkTheFile(const std::vector<Job>& batch);
    void restoreOpenUses(const std::vector<Job>& batch);
    // Ends the records confirmed before cutoff; the number it ended.
    std::size_t closeRecordsBefore(const std::string& cutoff);
    // Ends the records of processes last heard of before cutoff (steady clock); the number it ended.
    std::size_t expireSilent(std::chrono::steady_clock::time_point cutoff);
    // Reports the records whose times cannot be trusted, and takes their processes as confirmed now, in
    // uses and in the pending writes. Needs the writer absent, or idle with stateLock_ held.
    void confirmUntrusted(const UntrustedTimes& untrusted, OpenUses& uses);
    void replayPendingFile();
    void savePendingFile();
    // A backup job's copy, step by step, with the writes queued meanwhile run between the steps.
    base::Status copyInSteps(sqlite3* target);
    // Takes what queued up and runs it as a batch; false when the store is stopping. Writer thread only.
    bool runQueuedDuringBackup();
    // The retention's move and the history's purge, step by step with the queued work between. Writer thread.
    void moveToHistory();

    const std::string databasePath_;
    const std::string pendingFilePath_;
    const std::string rejectedFilePath_;  // lines of the pending file that are no write, with the reason
    base::Status startupStatus_;
    base::Status openStatus_;
    std::atomic<std::int32_t> retentionDays_{100};
    std::atomic<std::int32_t> historyDays_{History::kDefaultDays};
    std::atomic<std::int64_t> historyUses_{0};
    std::atomic<std::uint64_t> historyMoved_{0};
    std::atomic<bool> closing_{false};  // close() began: a move under way stops after its step
    std::atomic<bool> stopWaiting_{false};
    bool purgeStarted_ = false;
    bool closedDown_ = false;              // close() ran; only the closing thread touches it
    std::atomic<bool> lostWrites_{false};  // set by the writer or the closing thread

    std::mutex stateLock_;
    OpenUses uses_;                       // Guarded by stateLock_.
    Closed closed_;                       // Guarded by stateLock_.
    std::vector<Job> queue_;              // Guarded by stateLock_.
    std::size_t queuedWrites_ = 0;        // the writes in queue_. Guarded by stateLock_.
    bool writerBusy_ = false;             // Guarded by stateLock_.
    bool stopWriter_ = false;             // Guarded by stateLock_.
    std::condition_variable workQueued_;  // the writer waits for work
    std::condition_variable workDone_;    // callers wait for their jobs

    // Used by the writer thread, or by a thread holding stateLock_ while the writer is idle (or absent).
    UsageDatabase database_;
    std::deque<UsageWrite> pending_;
    bool pendingFileLive_ = false;                  // the file holds writes that are not in the database yet
    bool replaying_ = false;                        // the start-up reads the file: it stays until it is read whole
    std::optional<std::uint64_t> pendingFileRest_;  // where the lines start that a start left unread
    bool fileLost_ = false;                         // the file in use was deleted or replaced: restore the open uses
    // The writes the writer holds: taken from the queue and not stored yet, or pending after a failure.
    // Changed by the writer (or the thread standing in for it); added to under stateLock_ as writes leave
    // the queue.
    std::atomic<std::size_t> pendingCount_{0};
    // Set by the writer: the ticks of lastCommitTime() and of the oldest unstored write's made (0: none).
    std::atomic<std::chrono::system_clock::rep> lastCommit_{0};
    std::atomic<std::chrono::steady_clock::rep> oldestPending_{0};
    util::ThrottledReport writeFailures_;
    util::ThrottledReport droppedWrites_;
    util::ThrottledReport pendingFileKept_;  // the stored lines of the pending file could not be removed

    std::atomic<std::uint64_t> writerTurns_{0};
    bool longLogSaid_ = false;    // the log's growth was said; writer thread only
    bool backingUp_ = false;      // the writer is inside a backup: no second one, and the file is not reopened
    std::string testHoldClient_;  // see kTestHoldVariable

    // The retention's history; the writer's.
    History history_;
    util::ThrottledReport historyFailures_;

    std::thread writer_;
    RepeatTimer purgeTimer_;
};
